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
