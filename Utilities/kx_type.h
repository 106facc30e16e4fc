// Tensor element types. Outside namespace KX; the type names are the enumerator names.
#pragma once

enum KXType {
	KX_FLT = 0,
	KX_UINT8 = 1,
	KX_INT8 = 2,
	KX_UINT16 = 3,
	KX_INT16 = 4,
	KX_INT32 = 5,
	KX_INT64 = 6,
	KX_DBL = 7,
	KX_UINT32 = 8,
	KX_UINT64 = 9,
	KX_UNDEFINED = 10
};

// Element size in bytes; -1 for KX_UNDEFINED and any value outside 0..9.
constexpr int SizeOf( KXType type )
{
	constexpr int sizes[] = { 4, 1, 1, 2, 2, 4, 8, 8, 4, 8 };
	return type >= KX_FLT && type < KX_UNDEFINED ? sizes[ type ] : -1;
}

// Enumerator name ("KX_FLT" ... "KX_UNDEFINED"); "KX_UNDEFINED" for any value outside 0..10.
constexpr const char *KXType2String( KXType type )
{
	constexpr const char *names[] = { "KX_FLT", "KX_UINT8", "KX_INT8", "KX_UINT16", "KX_INT16", "KX_INT32",
		"KX_INT64", "KX_DBL", "KX_UINT32", "KX_UINT64" };
	return type >= KX_FLT && type < KX_UNDEFINED ? names[ type ] : "KX_UNDEFINED";
}

// numpy dtype name ("float32", "uint8", ...); "void" for KX_UNDEFINED and any value outside 0..9.
constexpr const char *KXType2Numpy( KXType type )
{
	constexpr const char *names[] = { "float32", "uint8", "int8", "uint16", "int16", "int32", "int64", "float64",
		"uint32", "uint64" };
	return type >= KX_FLT && type < KX_UNDEFINED ? names[ type ] : "void";
}
