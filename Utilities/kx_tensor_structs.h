// The tensor: id, name, shape, element type, quantisation and a flat row-major buffer that the
// tensor owns or borrows. A vector of tensors holds one frame's inputs or outputs.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_type.h"

namespace KX
{

// Carries a native element type through KXTypeVisit.
template< typename T >
struct KXTypeTag
{
	using type = T;
};

// KXType of a native element type; KX_UNDEFINED for every other type (plain char included).
template< typename T >
constexpr KXType KXTypeOf()
{
	using U = std::remove_cv_t< T >;
	if constexpr( std::is_same_v< U, float > )
		return KX_FLT;
	else if constexpr( std::is_same_v< U, uint8_t > )
		return KX_UINT8;
	else if constexpr( std::is_same_v< U, int8_t > )
		return KX_INT8;
	else if constexpr( std::is_same_v< U, uint16_t > )
		return KX_UINT16;
	else if constexpr( std::is_same_v< U, int16_t > )
		return KX_INT16;
	else if constexpr( std::is_same_v< U, int32_t > )
		return KX_INT32;
	else if constexpr( std::is_same_v< U, int64_t > )
		return KX_INT64;
	else if constexpr( std::is_same_v< U, double > )
		return KX_DBL;
	else if constexpr( std::is_same_v< U, uint32_t > )
		return KX_UINT32;
	else if constexpr( std::is_same_v< U, uint64_t > )
		return KX_UINT64;
	else
		return KX_UNDEFINED;
}

// Calls fn( KXTypeTag< native type of `type` >{} ); fn( KXTypeTag< void >{} ) outside 0..9.
template< typename Fn >
decltype( auto ) KXTypeVisit( KXType type, Fn &&fn )
{
	switch( type )
	{
	case KX_FLT:
		return fn( KXTypeTag< float >{} );
	case KX_UINT8:
		return fn( KXTypeTag< uint8_t >{} );
	case KX_INT8:
		return fn( KXTypeTag< int8_t >{} );
	case KX_UINT16:
		return fn( KXTypeTag< uint16_t >{} );
	case KX_INT16:
		return fn( KXTypeTag< int16_t >{} );
	case KX_INT32:
		return fn( KXTypeTag< int32_t >{} );
	case KX_INT64:
		return fn( KXTypeTag< int64_t >{} );
	case KX_DBL:
		return fn( KXTypeTag< double >{} );
	case KX_UINT32:
		return fn( KXTypeTag< uint32_t >{} );
	case KX_UINT64:
		return fn( KXTypeTag< uint64_t >{} );
	default:
		return fn( KXTypeTag< void >{} );
	}
}

// Element cast of tensor conversion: integers wrap to the target width, floating values are
// truncated toward zero first (NaN gives 0, values beyond the 64-bit range saturate there).
template< typename TO, typename FROM >
TO elementCast( FROM v )
{
	if constexpr( std::is_floating_point_v< FROM > && std::is_integral_v< TO > )
	{
		const double t = std::trunc( static_cast< double >( v ) );
		if( !( t == t ) )
			return TO( 0 );
		if( t >= 18446744073709551616.0 )
			return static_cast< TO >( UINT64_MAX );
		if( t >= 9223372036854775808.0 )
			return static_cast< TO >( static_cast< uint64_t >( t ) );
		if( t < -9223372036854775808.0 )
			return static_cast< TO >( INT64_MIN );
		return static_cast< TO >( static_cast< int64_t >( t ) );
	}
	else
		return static_cast< TO >( v );
}

class BasicTensor
{
public:
	// Affine quantisation: a stored value q stands for (q - zero) * scale. Axis -1: entry 0 for
	// the whole tensor; axis k >= 0: entry i for index i of dimension k.
	struct quant_params_t
	{
		struct scale_t
		{
			double scale;
			int64_t zero;
		};

		quant_params_t() : m_axis( -1 ), m_scales{ { 1.0, 0 } } {}
		quant_params_t( int axis, const std::vector< scale_t > &scales ) : m_axis( axis ), m_scales( scales ) {}

		const std::vector< scale_t > &quant_params() const { return m_scales; }
		std::vector< scale_t > &quant_params() { return m_scales; }

		int m_axis;
		std::vector< scale_t > m_scales;
	};

	// Keeps alive the bytes a borrowing tensor points into.
	using frame_data_t = std::variant< std::monostate, std::string, std::vector< uint8_t >, std::vector< int8_t >,
		std::vector< uint16_t >, std::vector< int16_t >, std::vector< uint32_t >, std::vector< int32_t >,
		std::vector< uint64_t >, std::vector< int64_t >, std::vector< float >, std::vector< double > >;

	BasicTensor() noexcept {}

	// Borrows `data` when given, else owns a zero-filled buffer. A type outside 0..9 leaves it empty.
	BasicTensor( int id, const std::string &name, const std::vector< size_t > &shape, KXType type,
		const quant_params_t &quant_params = quant_params_t(), void *data = nullptr )
	{
		alloc( id, name, shape, type, quant_params, data );
	}

	// A tensor of native element type T borrowing `data`.
	template< typename T >
	BasicTensor( int id, const std::string &name, const std::vector< size_t > &shape,
		const quant_params_t &quant_params, T *data )
	{
		alloc< T >( id, name, shape, quant_params, data );
	}

	BasicTensor( const BasicTensor &other );
	BasicTensor( BasicTensor &&other ) noexcept;
	BasicTensor &operator=( const BasicTensor &other );
	BasicTensor &operator=( BasicTensor &&other ) noexcept;
	~BasicTensor();

	// (Re)initialises the tensor: borrows `data` when given, else owns a new zero-filled buffer.
	// A type outside 0..9 changes nothing.
	void alloc( int id, const std::string &name, const std::vector< size_t > &shape, KXType type,
		const quant_params_t &quant_params = quant_params_t(), void *data = nullptr );

	// The same for a native element type T (which may lie outside KXType, as char does).
	template< typename T >
	void alloc( int id, const std::string &name, const std::vector< size_t > &shape,
		const quant_params_t &quant_params = quant_params_t(), T *data = nullptr )
	{
		allocImpl( id, name, shape, quant_params, const_cast< std::remove_cv_t< T > * >( data ), sizeof( T ),
			&typeid( T ) );
	}

	// Back to the empty state; a kept frame is left alone.
	void dealloc() noexcept;

	// Moves `keeper` into the tensor and makes the tensor a one-dimensional view of its elements
	// (char for a string) with the given id. The view follows the keeper through moves.
	template< typename V >
	void frameDataAdopt( V &&keeper, int id = 0 )
	{
		using K = std::decay_t< V >;
		m_frame_data = std::forward< V >( keeper );
		K &kept = std::get< K >( m_frame_data );
		alloc< typename K::value_type >( id, "", { kept.size() }, quant_params_t(), kept.data() );
	}

	bool isEmpty() const;

	int id() const { return m_id; }
	const std::string &name() const { return m_name; }
	const std::vector< size_t > &shape() const { return m_shape; }
	const quant_params_t &quant_params() const { return m_quant_params; }
	quant_params_t &quant_params() { return m_quant_params; }
	bool external() const { return m_external; }
	size_t linear_size() const { return m_linear_size; }
	size_t el_size() const { return m_el_size; }
	size_t byte_size() const { return m_linear_size * m_el_size; }
	const std::type_info *type_info() const { return m_type; }
	const frame_data_t &frame_data() const { return m_frame_data; }

	// Untyped first element; null in an empty tensor.
	void *data() { return m_data; }
	const void *data() const { return m_data; }

	// Typed view: null unless the element type is exactly T.
	template< typename T >
	T *data()
	{
		return m_type != nullptr && *m_type == typeid( T ) ? static_cast< T * >( m_data ) : nullptr;
	}
	template< typename T >
	const T *data() const
	{
		return m_type != nullptr && *m_type == typeid( T ) ? static_cast< const T * >( m_data ) : nullptr;
	}

	// KXType of the element type; KX_UNDEFINED for other types and for an empty tensor.
	KXType dataTypeGet() const;

	// numpy dtype name of the element type; "void" for KX_UNDEFINED.
	std::string numpyTypeGet() const { return KXType2Numpy( dataTypeGet() ); }

	// A new owning tensor of element type T holding this tensor's elements cast to T; same id,
	// name, shape and quantisation. A source without a KXType is not read (zeros).
	template< typename T >
	BasicTensor convert() const
	{
		static_assert( KXTypeOf< T >() != KX_UNDEFINED, "conversion target must be a tensor element type" );
		BasicTensor out( m_id, m_name, m_shape, KXTypeOf< T >(), m_quant_params );
		T *dst = static_cast< T * >( out.m_data );
		KXTypeVisit( dataTypeGet(), [ & ]( auto tag ) {
			using S = typename decltype( tag )::type;
			if constexpr( !std::is_void_v< S > )
			{
				const S *src = data< S >();
				for( size_t i = 0; i < m_linear_size; i++ )
					dst[ i ] = elementCast< T >( src[ i ] );
			}
		} );
		return out;
	}

	// convert< native type of `type` >(); an empty tensor for KX_UNDEFINED or a value outside 0..9.
	BasicTensor convert( KXType type ) const;

	// Replaces the quantised T_IN elements by the real values they stand for, as T_OUT, in a new
	// owned buffer. Quantisation parameters stay as they were. Raises BadParameter on a type
	// mismatch, an axis outside the shape, or fewer entries than the quantised dimension needs.
	template< typename T_IN, typename T_OUT >
	void dequantize()
	{
		if( m_linear_size == 0 )
			return;
		const T_IN *in = data< T_IN >();
		if( in == nullptr )
		{
			const char *requested = std::is_same_v< T_IN, unsigned char > ? "char" : KXType2Numpy( KXTypeOf< T_IN >() );
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
				"Dequantize: tensor data type " + numpyTypeGet() + " does not match requested " + requested );
		}

		const int axis = m_quant_params.m_axis;
		size_t d = 1, s = 1;
		if( axis >= 0 )
		{
			if( static_cast< size_t >( axis ) >= m_shape.size() )
				ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
					"Dequantize: tensor quantization axis " + std::to_string( axis ) + " is out of range 0.." +
						std::to_string( m_shape.size() ) );
			d = m_shape[ axis ];
			for( size_t k = axis + 1; k < m_shape.size(); k++ )
				s *= m_shape[ k ];
		}
		const auto &entries = m_quant_params.m_scales;
		if( entries.size() < d )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
				"Dequantize: tensor quantization has " + std::to_string( entries.size() ) + " entries while axis " +
					std::to_string( axis ) + " needs " + std::to_string( d ) );

		uint8_t *buffer = newBuffer( m_linear_size, sizeof( T_OUT ) );
		T_OUT *out = reinterpret_cast< T_OUT * >( buffer );
		for( size_t i = 0; i < m_linear_size; i++ )
		{
			const auto &e = entries[ ( i / s ) % d ];
			const float diff = static_cast< float >( in[ i ] ) - static_cast< float >( e.zero );
			out[ i ] = static_cast< T_OUT >( static_cast< double >( diff ) * e.scale );
		}
		if( !m_external )
			delete[] static_cast< uint8_t * >( m_data );
		m_data = buffer;
		m_external = false;
		m_el_size = sizeof( T_OUT );
		m_type = &typeid( T_OUT );
	}

private:
	// A zero-filled byte array for count elements of elSize bytes; bad_array_new_length on overflow.
	static uint8_t *newBuffer( size_t count, size_t elSize );

	void allocImpl( int id, const std::string &name, const std::vector< size_t > &shape,
		const quant_params_t &quant_params, void *data, size_t elSize, const std::type_info *type );

	// Takes everything from `other` (whose buffer must not be freed by this tensor before).
	void takeFrom( BasicTensor &other ) noexcept;

	int m_id = -1;
	std::string m_name;
	std::vector< size_t > m_shape;
	quant_params_t m_quant_params;
	void *m_data = nullptr;
	bool m_external = false;
	size_t m_linear_size = 0;
	size_t m_el_size = 0;
	const std::type_info *m_type = nullptr;
	frame_data_t m_frame_data;
};

// The tensors of one frame, in model-input or model-output order.
using BasicTensorVector = std::vector< BasicTensor >;

}  // namespace KX
