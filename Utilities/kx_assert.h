// Assertion helpers: check one to three operands and, on failure, report a text naming
// the condition, the operand values and an optional user text.
//
//   KX_ASSERT( cond ) << "user text";
//   KX_ASSERT_EQ( input.size(), 4 ) << std::string( "number of input tensors" ) << "text";
//   KX_ASSERT_LTLE( threshold, 0, 1 );
//   KX_SOFT_ASSERT_EQ( a, b );   // reports through assertHandle and goes on
//
// A std::string handed to the message names the next operand (at most N); any other value,
// string literals and const char* included, goes to the user text. Pass a std::string meant
// as user text with .c_str(). A passing check builds no message and evaluates no user text.
#pragma once

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "Utilities/kx_error_handling.h"

namespace KX
{

// Soft-assertion reporting function: calls ErrorHandling::assertHandle with msg; ignores the rest.
void assertHandleCallAdapter( const char *file, const char *line, const char *function, ErrorType type, KXErrorID id,
	const std::string &msg, const std::string &extra );

namespace AssertDetail
{

template< typename T >
std::string valueText( const T &v )
{
	std::ostringstream s;
	using D = std::decay_t< T >;
	if constexpr( std::is_same_v< D, std::nullptr_t > )
		s << "nullptr";
	else if constexpr( std::is_pointer_v< D > &&
		!std::is_same_v< std::remove_cv_t< std::remove_pointer_t< D > >, char > &&
		!std::is_same_v< std::remove_cv_t< std::remove_pointer_t< D > >, unsigned char > &&
		!std::is_same_v< std::remove_cv_t< std::remove_pointer_t< D > >, signed char > )
		s << static_cast< const void * >( v );
	else if constexpr( std::is_enum_v< D > )
		s << static_cast< long long >( v );
	else
		s << v;
	return s.str();
}

}  // namespace AssertDetail

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wfloat-equal"

template< int N >
class AssertCheckResult
{
public:
	struct AssertionCheckContext
	{
		std::array< std::string, N - 1 > operators;
		std::array< std::pair< std::string, std::string >, N > operands;
	};

	explicit AssertCheckResult( bool ok ) : passed( ok ) {}

	// Failing path: always allocates a context holding copies of the texts.
	AssertCheckResult( bool ok, const std::array< std::string, N - 1 > &operators,
		const std::array< std::pair< std::string, std::string >, N > &operands )
		: passed( ok ), m_context( new AssertionCheckContext{ operators, operands } )
	{
	}

	// A copy of the context, or an all-empty one when there is none.
	AssertionCheckContext contextGet() const { return m_context ? *m_context : AssertionCheckContext{}; }

	template< typename T >
	static AssertCheckResult CompareHelperBool( const T &value, const char *expr, const char *valueText )
	{
		static_assert( N == 1, "one operand" );
		if( value )
			return AssertCheckResult( true );
		return AssertCheckResult( false, {}, { { { expr, valueText } } } );
	}

#define KX_ASSERT_DEFINE_CMP2_( Name, Op )                                                                   \
	template< typename A, typename B >                                                                       \
	static AssertCheckResult CompareHelper##Name( const A &a, const B &b, const char *ea, const char *eb )   \
	{                                                                                                        \
		static_assert( N == 2, "two operands" );                                                             \
		if( a Op b )                                                                                         \
			return AssertCheckResult( true );                                                                \
		return AssertCheckResult( false, { { #Op } },                                                        \
			{ { { ea, AssertDetail::valueText( a ) }, { eb, AssertDetail::valueText( b ) } } } );           \
	}
	KX_ASSERT_DEFINE_CMP2_( EQ, == )
	KX_ASSERT_DEFINE_CMP2_( NE, != )
	KX_ASSERT_DEFINE_CMP2_( GT, > )
	KX_ASSERT_DEFINE_CMP2_( GE, >= )
	KX_ASSERT_DEFINE_CMP2_( LT, < )
	KX_ASSERT_DEFINE_CMP2_( LE, <= )
#undef KX_ASSERT_DEFINE_CMP2_

	// Ranges: lo Op0 x Op1 hi.
#define KX_ASSERT_DEFINE_CMP3_( Name, Op0, Op1 )                                                             \
	template< typename X, typename L, typename H >                                                          \
	static AssertCheckResult CompareHelper##Name(                                                           \
		const X &x, const L &lo, const H &hi, const char *ex, const char *elo, const char *ehi )            \
	{                                                                                                        \
		static_assert( N == 3, "three operands" );                                                           \
		if( ( lo Op0 x ) && ( x Op1 hi ) )                                                                   \
			return AssertCheckResult( true );                                                                \
		return AssertCheckResult( false, { { #Op0, #Op1 } },                                                 \
			{ { { ex, AssertDetail::valueText( x ) }, { elo, AssertDetail::valueText( lo ) },               \
				{ ehi, AssertDetail::valueText( hi ) } } } );                                                \
	}
	KX_ASSERT_DEFINE_CMP3_( LTLE, <, <= )
	KX_ASSERT_DEFINE_CMP3_( LELE, <=, <= )
	KX_ASSERT_DEFINE_CMP3_( LTLT, <, < )
	KX_ASSERT_DEFINE_CMP3_( LELT, <=, < )
#undef KX_ASSERT_DEFINE_CMP3_

	bool passed;

private:
	std::unique_ptr< AssertionCheckContext > m_context;
};

#pragma GCC diagnostic pop

// Operand names and user text of a failed assertion.
template< int N >
class AssertMessage
{
public:
	AssertMessage() = default;

	// Names the next operand while fewer than N are named.
	AssertMessage &operator<<( const std::string &name )
	{
		if( m_namesSet < N )
			m_names[ m_namesSet++ ] = name;
		return *this;
	}

	// Appends to the user text.
	template< typename T >
	AssertMessage &operator<<( const T &value )
	{
		m_stream << value;
		return *this;
	}

	std::array< std::string, N > m_names;
	std::ostringstream m_stream;
	int m_namesSet = 0;
};

// Formats the failure text and hands it to the reporting function.
template< typename Context, typename Fn >
class AssertErrorPrinter
{
public:
	AssertErrorPrinter( ErrorType type, KXErrorID id, const char *file, const char *line, const char *function,
		const Context &context, Fn fn )
		: m_type( type ), m_id( id ), m_file( file ), m_line( line ), m_function( function ), m_context( context ),
		  m_fn( fn )
	{
	}

	template< int N >
	AssertErrorPrinter &operator=( const AssertMessage< N > &message )
	{
		auto &ops = m_context.operands;
		static_assert( std::tuple_size< std::decay_t< decltype( ops ) > >::value == N, "operand count" );
		for( int i = 0; i < N; i++ )
			if( !message.m_names[ i ].empty() )
				ops[ i ].first = message.m_names[ i ];

		std::string text = "Condition '";
		if constexpr( N == 1 )
			text += ops[ 0 ].first + ( ops[ 0 ].second == "true" ? " is false" : " is true" );
		else if constexpr( N == 2 )
			text += ops[ 0 ].first + " " + m_context.operators[ 0 ] + " " + ops[ 1 ].first;
		else
			text += ops[ 1 ].first + " " + m_context.operators[ 0 ] + " " + ops[ 0 ].first + " " +
				m_context.operators[ 1 ] + " " + ops[ 2 ].first;
		text += "' is not met";

		std::string list;
		for( const auto &op : ops )
			if( op.first != op.second )
				list += ", " + op.first + " is " + op.second;
		if( !list.empty() )
			text += ":" + list.substr( 1 );

		const std::string user = message.m_stream.str();
		if( !user.empty() )
			text += ". " + user;

		m_fn( m_file, m_line, m_function, m_type, m_id, text, std::string() );
		return *this;
	}

private:
	ErrorType m_type;
	KXErrorID m_id;
	const char *m_file;
	const char *m_line;
	const char *m_function;
	Context m_context;
	Fn m_fn;
};

}  // namespace KX

#define KX_ASSERT_STATEMENT_( N, check, reportFn )                                                              \
	if( auto kx_assert_result_ = ( check ); kx_assert_result_.passed )                                           \
	{                                                                                                            \
	}                                                                                                            \
	else                                                                                                         \
		KX::AssertErrorPrinter< KX::AssertCheckResult< N >::AssertionCheckContext, KX::ErrorHandling::ReportFn >( \
			KX::ErrorType::Error, KX::KXErrorID::ExecutionFailed, KX_LOCATION, kx_assert_result_.contextGet(),   \
			reportFn ) = KX::AssertMessage< N >()

// The expression texts are taken by the public macros, before macro operands are expanded, so a
// macro shows by its name, as written.
#define KX_ASSERT_FN_( cond, text, fn ) \
	KX_ASSERT_STATEMENT_( 1, KX::AssertCheckResult< 1 >::CompareHelperBool( static_cast< bool >( cond ), text, "false" ), fn )
#define KX_ASSERT_FALSE_FN_( cond, text, fn ) \
	KX_ASSERT_STATEMENT_( 1, KX::AssertCheckResult< 1 >::CompareHelperBool( !( cond ), text, "true" ), fn )
#define KX_ASSERT_CMP2_FN_( Name, a, b, ta, tb, fn ) \
	KX_ASSERT_STATEMENT_( 2, KX::AssertCheckResult< 2 >::CompareHelper##Name( ( a ), ( b ), ta, tb ), fn )
#define KX_ASSERT_CMP3_FN_( Name, x, lo, hi, tx, tlo, thi, fn ) \
	KX_ASSERT_STATEMENT_( 3, KX::AssertCheckResult< 3 >::CompareHelper##Name( ( x ), ( lo ), ( hi ), tx, tlo, thi ), fn )

// Ordinary form: raises KXException (ExecutionFailed) on failure.
#define KX_ASSERT( cond ) KX_ASSERT_FN_( cond, #cond, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_FALSE( cond ) KX_ASSERT_FALSE_FN_( cond, #cond, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_EQ( a, b ) KX_ASSERT_CMP2_FN_( EQ, a, b, #a, #b, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_NE( a, b ) KX_ASSERT_CMP2_FN_( NE, a, b, #a, #b, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_GT( a, b ) KX_ASSERT_CMP2_FN_( GT, a, b, #a, #b, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_GE( a, b ) KX_ASSERT_CMP2_FN_( GE, a, b, #a, #b, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_LT( a, b ) KX_ASSERT_CMP2_FN_( LT, a, b, #a, #b, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_LE( a, b ) KX_ASSERT_CMP2_FN_( LE, a, b, #a, #b, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_LTLE( x, lo, hi ) KX_ASSERT_CMP3_FN_( LTLE, x, lo, hi, #x, #lo, #hi, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_LELE( x, lo, hi ) KX_ASSERT_CMP3_FN_( LELE, x, lo, hi, #x, #lo, #hi, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_LTLT( x, lo, hi ) KX_ASSERT_CMP3_FN_( LTLT, x, lo, hi, #x, #lo, #hi, &KX::ErrorHandling::errorAdd )
#define KX_ASSERT_LELT( x, lo, hi ) KX_ASSERT_CMP3_FN_( LELT, x, lo, hi, #x, #lo, #hi, &KX::ErrorHandling::errorAdd )

// Soft form: traces, logs and prints the report; execution continues.
#define KX_SOFT_ASSERT( cond ) KX_ASSERT_FN_( cond, #cond, &KX::assertHandleCallAdapter )
#define KX_SOFT_ASSERT_FALSE( cond ) KX_ASSERT_FALSE_FN_( cond, #cond, &KX::assertHandleCallAdapter )
#define KX_SOFT_ASSERT_EQ( a, b ) KX_ASSERT_CMP2_FN_( EQ, a, b, #a, #b, &KX::assertHandleCallAdapter )
#define KX_SOFT_ASSERT_NE( a, b ) KX_ASSERT_CMP2_FN_( NE, a, b, #a, #b, &KX::assertHandleCallAdapter )
#define KX_SOFT_ASSERT_LELE( x, lo, hi ) KX_ASSERT_CMP3_FN_( LELE, x, lo, hi, #x, #lo, #hi, &KX::assertHandleCallAdapter )
