/*
 * Manages the storage of tensors whose bytes are either an own zero-filled heap array or borrowed
 * memory, and links tensors to their JSON form. Allocation runs through allocImpl, which builds
 * the new state before dealloc drops the old one. Copies get a buffer of their own, while moves go
 * through takeFrom, which hands over the data pointer together with the kept frame it may point
 * into. The external flag tells dealloc whether to free the buffer, so it has to change together
 * with the pointer. tensorDataBytesCheck compares a JSON tensor's type and shape with its byte
 * count and returns the resulting layout.
 */
#include "Utilities/kx_tensor_structs.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_model_params.h"

namespace KX
{

namespace
{

// First byte and byte count of the kept frame; null when nothing is kept.
const uint8_t *keptBytes( const BasicTensor::frame_data_t &keeper, size_t &bytes )
{
	// std::visit needs the same return type for every alternative, so it is spelled out: a bare
	// nullptr would deduce a different one.
	return std::visit(
		[ &bytes ]( const auto &kept ) -> const uint8_t * {
			using K = std::decay_t< decltype( kept ) >;
			if constexpr( std::is_same_v< K, std::monostate > )
			{
				bytes = 0;
				return nullptr;
			}
			else
			{
				// Bytes, not elements: three uint16_t values give 6. A string counts its
				// characters without the closing NUL.
				bytes = kept.size() * sizeof( typename K::value_type );
				return reinterpret_cast< const uint8_t * >( kept.data() );
			}
		},
		keeper );
}

}  // namespace

uint8_t *BasicTensor::newBuffer( size_t count, size_t elSize )
{
	// Dividing the limit detects the overflow without computing a product that has already
	// wrapped. The zero test comes first to keep the division valid.
	if( elSize != 0 && count > std::numeric_limits< size_t >::max() / elSize )
		throw std::bad_array_new_length();
	return new uint8_t[ count * elSize ]();
}

void BasicTensor::allocImpl( int id, const std::string &name, const std::vector< size_t > &shape,
	const quant_params_t &quant_params, void *data, size_t elSize, const std::type_info *type )
{
	// Copies first: the arguments may be this tensor's own members.
	std::string newName = name;
	std::vector< size_t > newShape = shape;
	quant_params_t newQuant = quant_params;
	// An empty shape keeps the count at 1, so it describes a single element; a zero dimension
	// makes the count 0.
	size_t count = 1;
	for( size_t dim : newShape )
	{
		if( dim != 0 && count > std::numeric_limits< size_t >::max() / dim )
			throw std::bad_array_new_length();
		count *= dim;
	}
	// The last step that can throw before the old state goes: if memory runs out here, the tensor
	// still holds its former buffer and fields.
	void *buffer = data != nullptr ? data : newBuffer( count, elSize );

	// Leaves m_frame_data alone, which frameDataAdopt relies on: it stores the keeper first and
	// then allocates a view into it.
	dealloc();
	m_id = id;
	m_name = std::move( newName );
	m_shape = std::move( newShape );
	m_quant_params = std::move( newQuant );
	m_linear_size = count;
	m_el_size = elSize;
	m_type = type;
	m_data = buffer;
	m_external = data != nullptr;
}

void BasicTensor::alloc( int id, const std::string &name, const std::vector< size_t > &shape, KXType type,
	const quant_params_t &quant_params, void *data )
{
	if( type < KX_FLT || type >= KX_UNDEFINED )
		return;
	// Turns the runtime type value into its C++ type, whose type_info later serves the typed
	// data() check. The range test above keeps the void tag out.
	const std::type_info *info = KXTypeVisit( type, []( auto tag ) -> const std::type_info * {
		using T = typename decltype( tag )::type;
		return &typeid( T );
	} );
	allocImpl( id, name, shape, quant_params, data, static_cast< size_t >( SizeOf( type ) ), info );
}

void BasicTensor::dealloc() noexcept
{
	// Owned buffers come from newBuffer as uint8_t arrays whatever the element type, so they must
	// be deleted as uint8_t arrays too.
	if( m_data != nullptr && !m_external )
		delete[] static_cast< uint8_t * >( m_data );
	m_name.clear();
	m_shape.clear();
	m_quant_params = quant_params_t();
	m_id = -1;
	m_data = nullptr;
	m_external = false;
	m_type = nullptr;
	m_linear_size = 0;
	m_el_size = 0;
}

BasicTensor::~BasicTensor()
{
	dealloc();
}

BasicTensor::BasicTensor( const BasicTensor &other )
	: m_id( other.m_id ), m_name( other.m_name ), m_shape( other.m_shape ), m_quant_params( other.m_quant_params ),
	  m_linear_size( other.m_linear_size ), m_el_size( other.m_el_size ), m_type( other.m_type )
{
	// m_external and m_frame_data keep their defaults: the copy owns its bytes even when the
	// source borrows, so it needs no keeper.
	if( other.m_data == nullptr )
		return;
	uint8_t *buffer = newBuffer( m_linear_size, m_el_size );
	if( m_linear_size * m_el_size != 0 )
		std::memcpy( buffer, other.m_data, m_linear_size * m_el_size );
	m_data = buffer;
}

BasicTensor &BasicTensor::operator=( const BasicTensor &other )
{
	// The copy is built in full before the move assignment releases the old buffer, so a failed
	// allocation leaves this tensor unchanged.
	if( this != &other )
		*this = BasicTensor( other );
	return *this;
}

void BasicTensor::takeFrom( BasicTensor &other ) noexcept
{
	// A view into the source's own keeper must follow the keeper, whose bytes may move with it
	// (short strings keep them inside the string object).
	size_t keptSize = 0;
	const uint8_t *keptBase = keptBytes( other.m_frame_data, keptSize );
	const uint8_t *at = static_cast< const uint8_t * >( other.m_data );
	// The end counts as inside, so that a view of an empty string, where the size is 0 and the
	// pointer equals the base, is still recognised.
	const bool inKeeper = keptBase != nullptr && at != nullptr && at >= keptBase && at <= keptBase + keptSize;
	// Must be taken before the keeper moves, as its old address may mean nothing afterwards. A
	// pointer 3 bytes into the keeper gives 3, which is added to the new base below.
	const size_t offset = inKeeper ? static_cast< size_t >( at - keptBase ) : 0;

	m_id = other.m_id;
	m_name = std::move( other.m_name );
	m_shape = std::move( other.m_shape );
	m_quant_params = std::move( other.m_quant_params );
	m_data = other.m_data;
	m_external = other.m_external;
	m_linear_size = other.m_linear_size;
	m_el_size = other.m_el_size;
	m_type = other.m_type;
	m_frame_data = std::move( other.m_frame_data );
	if( inKeeper )
	{
		size_t unused = 0;
		m_data = const_cast< uint8_t * >( keptBytes( m_frame_data, unused ) ) + offset;
	}

	// Without clearing the source's pointer, both destructors would free the same owned buffer.
	other.m_id = -1;
	other.m_name.clear();
	other.m_shape.clear();
	other.m_quant_params.m_scales.clear();
	other.m_data = nullptr;
	other.m_external = false;
	other.m_type = nullptr;
	other.m_linear_size = 0;
	other.m_el_size = 0;
	other.m_frame_data = std::monostate();
}

BasicTensor::BasicTensor( BasicTensor &&other ) noexcept
{
	takeFrom( other );
}

BasicTensor &BasicTensor::operator=( BasicTensor &&other ) noexcept
{
	if( this != &other )
	{
		// Frees the old buffer first, because takeFrom overwrites m_data without releasing it.
		dealloc();
		takeFrom( other );
	}
	return *this;
}

bool BasicTensor::isEmpty() const
{
	// Two forms count as default: no entries, as takeFrom leaves a moved-from tensor, and the
	// constructor's single entry with axis -1 and zero point 0. The scale itself is not compared.
	const auto &scales = m_quant_params.m_scales;
	const bool defaultQuant =
		scales.empty() || ( m_quant_params.m_axis == -1 && scales.size() == 1 && scales[ 0 ].zero == 0 );
	return m_id == -1 && m_name.empty() && m_data == nullptr && m_linear_size == 0 && m_el_size == 0 &&
		!m_external && m_type == nullptr && m_shape.empty() && defaultQuant;
}

KXType BasicTensor::dataTypeGet() const
{
	if( m_type == nullptr )
		return KX_UNDEFINED;
	// Compares type_info objects by value, since one type may have several such objects across
	// shared libraries. An element type without a KXType, such as char, matches none and falls
	// through to KX_UNDEFINED.
	for( int t = KX_FLT; t < KX_UNDEFINED; t++ )
	{
		const bool match = KXTypeVisit( static_cast< KXType >( t ), [ this ]( auto tag ) {
			using T = typename decltype( tag )::type;
			return *m_type == typeid( T );
		} );
		if( match )
			return static_cast< KXType >( t );
	}
	return KX_UNDEFINED;
}

BasicTensor BasicTensor::convert( KXType type ) const
{
	return KXTypeVisit( type, [ this ]( auto tag ) {
		using T = typename decltype( tag )::type;
		// Must be resolved at compile time: convert< void >() would fail its static_assert even if
		// it were never called.
		if constexpr( std::is_void_v< T > )
			return BasicTensor();
		else
			return convert< T >();
	} );
}

json JsonHelper::tensorSerialize( const BasicTensor &tensor )
{
	// Parallel arrays: position i in both belongs to quantisation entry i.
	json scales = json::array();
	json zeros = json::array();
	for( const auto &e : tensor.quant_params().quant_params() )
	{
		scales.push_back( e.scale );
		zeros.push_back( e.zero );
	}
	const uint8_t *bytes = static_cast< const uint8_t * >( tensor.data() );
	std::vector< uint8_t > data;
	// An empty tensor has no bytes to point at and is written with an empty binary.
	if( bytes != nullptr )
		data.assign( bytes, bytes + tensor.byte_size() );

	json out = json::object();
	out[ "id" ] = tensor.id();
	out[ "name" ] = tensor.name();
	out[ "shape" ] = tensor.shape();
	out[ "quantization" ] = { { "axis", tensor.quant_params().m_axis }, { "scale", scales }, { "zero", zeros } };
	out[ "type" ] = KXType2String( tensor.dataTypeGet() );
	out[ "size" ] = tensor.linear_size();
	out[ "data" ] = json::binary( std::move( data ) );
	return out;
}

TensorDataLayout JsonHelper::tensorDataBytesCheck( const json &tensor, size_t bytes )
{
	const std::string typeName = tensor.at( "type" ).get< std::string >();
	const std::vector< uint64_t > shape = jsonValueGet< std::vector< uint64_t > >( tensor.at( "shape" ), "shape" );
	// The whole text must name the type ("KX_UNDEFINED" included): a NUL byte ends the C string early.
	const KXType type = Sting2KXType( typeName.c_str() );
	if( typeName != KXType2String( type ) )
		ErrorHandling::errorAdd(
			KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter, "unknown tensor element type '" + typeName + "'" );
	if( shape.size() > TENSOR_DIMS_MAX )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"tensor shape has " + std::to_string( shape.size() ) + " dimensions, more than " +
				std::to_string( TENSOR_DIMS_MAX ) );

	// Elements of undefined type are raw bytes, as many per element as the binary gives each.
	const bool raw = type == KX_UNDEFINED;
	// Arrays count bytes in a signed size: the product of the non-zero dimensions must fit it even
	// when a zero dimension makes the tensor empty.
	constexpr uint64_t kSignedMax = static_cast< uint64_t >( std::numeric_limits< std::ptrdiff_t >::max() );
	// Starts at the element size, so the product is in bytes: 4-byte elements of shape [2, 3] go
	// 4, 8, 24. Raw elements start at 1 and yield the element count, here 6.
	uint64_t product = raw ? 1 : static_cast< uint64_t >( SizeOf( type ) );
	bool overflow = false, empty = false;
	std::string shapeText;
	for( uint64_t dim : shape )
	{
		shapeText += ( shapeText.empty() ? "" : ", " ) + std::to_string( dim );
		// Zero dimensions are noted but not multiplied in, which keeps the product non-zero as a
		// divisor and lets the later dimensions still be checked for overflow.
		if( dim == 0 )
			empty = true;
		else if( dim > kSignedMax / product )
			overflow = true;
		else
			product *= dim;
	}
	// Bytes, or for raw elements the element count.
	const uint64_t expected = empty ? 0 : product;
	size_t itemSize = static_cast< size_t >( SizeOf( type ) );
	bool mismatch = expected != bytes;
	if( raw )
	{
		// With shape [2, 3], 12 raw bytes divide evenly and give items of 2 bytes, while 13 are a
		// mismatch. A count of 0 is handled apart, since it cannot be divided by, and then allows
		// no bytes.
		mismatch = expected == 0 ? bytes != 0 : bytes % expected != 0;
		itemSize = expected == 0 ? 0 : bytes / expected;
		// numpy keeps an element's size in an int.
		overflow = overflow || itemSize > static_cast< size_t >( std::numeric_limits< int32_t >::max() );
	}
	if( overflow || mismatch )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"tensor data of " + std::to_string( bytes ) + " bytes does not match shape [" + shapeText + "] of " +
				typeName +
				( overflow ? " (size overflows)"
						   : " (" + std::to_string( expected ) + ( raw ? " elements)" : " bytes)" ) ) );
	return { type, std::vector< size_t >( shape.begin(), shape.end() ), itemSize };
}

}  // namespace KX
