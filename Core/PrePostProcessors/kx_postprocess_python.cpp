#include "Core/PrePostProcessors/kx_postprocess_python.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "Utilities/kx_base_path.h"
#include "Utilities/kx_model_params_read_access.h"
#include "Utilities/Python/kx_python_helpers.h"
#include "Utilities/Python/kx_python_lifecycle.h"
#include "Utilities/kx_trace.h"

KX_TRACE_GROUP( PythonPostprocess );

namespace py = pybind11;

namespace KX
{
namespace
{

// Whether `view` still describes `incoming`: shape, element count, type, name and id.
bool sameTensor( const BasicTensor &view, const BasicTensor &incoming )
{
	return view.shape() == incoming.shape() && view.linear_size() == incoming.linear_size() &&
		view.type_info() != nullptr && incoming.type_info() != nullptr && *view.type_info() == *incoming.type_info() &&
		view.name() == incoming.name() && view.id() == incoming.id();
}

// Makes `view` borrow `data` with the id, name, shape, type and quantisation of `src`.
// An element type outside KXType is viewed as bytes.
void viewMake( BasicTensor &view, const BasicTensor &src, uint8_t *data )
{
	if( src.dataTypeGet() != KX_UNDEFINED )
		view.alloc( src.id(), src.name(), src.shape(), src.dataTypeGet(), src.quant_params(), data );
	else
	{
		const std::vector< size_t > shape =
			src.el_size() == 1 ? src.shape() : std::vector< size_t >{ src.byte_size() };
		view.alloc< char >( src.id(), src.name(), shape, src.quant_params(), reinterpret_cast< char * >( data ) );
	}
}

// Why tensor `index` cannot become a numpy array, or "": pybind11 describes an array in
// py::ssize_t, so every dimension and the bytes of its non-zero dimensions, which bound every
// byte stride, must fit it (an empty tensor may have huge other dimensions).
std::string arrayShapeProblem( const BasicTensor &t, size_t index )
{
	const size_t limit = static_cast< size_t >( std::numeric_limits< py::ssize_t >::max() );
	bool fits = true;
	size_t bytes = std::max< size_t >( t.el_size(), 1 );
	for( const size_t d : t.shape() )
		if( d != 0 )
		{
			fits = fits && d <= limit / bytes;
			bytes = fits ? bytes * d : bytes;
		}
	if( fits )
		return "";
	std::string dims;
	for( const size_t d : t.shape() )
		dims += ( dims.empty() ? "" : ", " ) + std::to_string( d );
	return "PythonPostprocess: tensor " + std::to_string( index ) + " of shape [" + dims + "] does not fit a numpy array";
}

// Records a fixed message of the forward call at level Full.
void forwardStepTrace( const char *message )
{
	if( __kx_trace_PythonPostprocess >= KXTrace::LevelFull )
		manageTracingFacility( nullptr )->traceDo( KXTrace::TracingFacility::TypeMessage, message, KXTrace::LevelFull );
}

// The interpreter is exiting: no Python code runs any more.
[[noreturn]] void exitingFail()
{
	ErrorHandling::errorAdd(
		KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, "PythonPostprocess: the interpreter is exiting" );
}

}  // namespace

PythonPostprocess::~PythonPostprocess()
{
	if( !m_instance && !m_module )
		return;
	try
	{
		if( KXPython::pythonCall( [ this ] {
				m_instance = py::object();
				m_module = py::object();
			} ) )
			return;
	}
	catch( const std::exception & )
	{
	}
	// No interpreter to release them to: leave them unreleased.
	m_instance.release();
	m_module.release();
}

void PythonPostprocess::configure( const json &model_params )
{
	KX_TRACE_SCOPE( PythonPostprocess, KXTrace::LevelBasic, "PythonPostprocess::configure" );
	m_params = model_params;
	m_paramsText = m_params.dump();

	const ModelParamsReadAccess mp( m_params );
	std::filesystem::path file = mp.PythonFile_get( 0 );
	if( file.empty() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::BadParameter,
			"PythonPostprocess: Python file is not specified" );
	if( !file.has_root_directory() )
		file = BasePath::basePathGet() / file;

	KXPython::Runtime::instance.initCheck();
	std::string failure;
	const bool ran = KXPython::pythonCall( [ & ] {
		try
		{
			m_module = KXPython::moduleLoad( file );
			m_instance = m_module.attr( "PostProcessor" )( py::str( m_paramsText ) );
		}
		catch( const py::error_already_set &e )
		{
			failure = KXPython::errorTextGet( e );
		}
	} );
	if( !ran )
		exitingFail();
	if( !failure.empty() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, failure );
}

void PythonPostprocess::LoadInput( const BasicTensorVector &outputs )
{
	m_input.resize( outputs.size() );
	m_buffers.resize( outputs.size() );
	for( size_t i = 0; i < outputs.size(); i++ )
	{
		const BasicTensor &src = outputs[ i ];
		BasicTensor &view = m_input[ i ];
		Buffer &buffer = m_buffers[ i ];
		// Refill in place only a buffer that no array holds any more.
		const bool reusable = buffer && buffer.use_count() == 1 && view.data() == buffer.get() && sameTensor( view, src );
		if( !reusable )
		{
			buffer = Buffer( new uint8_t[ std::max< size_t >( src.byte_size(), 1 ) ] );
			viewMake( view, src, buffer.get() );
		}
		if( src.byte_size() > 0 )
			std::memcpy( buffer.get(), src.data(), src.byte_size() );
	}
}

json PythonPostprocess::forward()
{
	KX_TRACE_SCOPE( PythonPostprocess, KXTrace::LevelBasic, "PythonPostprocess::forward" );
	if( !m_instance )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::NotInitialized,
			"PythonPostprocess: not configured" );
	for( size_t i = 0; i < m_input.size(); i++ )
	{
		const std::string problem = arrayShapeProblem( m_input[ i ], i );
		if( !problem.empty() )
			ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::Overflow, problem );
	}
	KXPython::Runtime::instance.initCheck();
	std::string text, failure;
	const bool ran = KXPython::pythonCall( [ & ] {
		forwardStepTrace( "PythonPostprocess::forward : locked" );
		try
		{
			py::list arrays, details;
			for( size_t i = 0; i < m_input.size(); i++ )
			{
				const BasicTensor &t = m_input[ i ];
				// The array shares the buffer: kept beyond the call, it keeps the buffer alive.
				std::unique_ptr< Buffer > share( new Buffer( m_buffers[ i ] ) );
				py::capsule keeper( share.get(), []( void *p ) { delete static_cast< Buffer * >( p ); } );
				share.release();
				const std::vector< py::ssize_t > shape( t.shape().begin(), t.shape().end() );
				arrays.append( py::array( KXPython::dtypeGet( t ), shape, {}, t.data(), keeper ) );
				details.append( KXPython::tfLiteDetailsGet( t ) );
			}
			forwardStepTrace( "PythonPostprocess::forward : argsPrepared" );
			const py::object result = m_instance.attr( "forward" )( arrays, details );
			const py::str str( result );
			Py_ssize_t size = 0;
			const char *utf8 = PyUnicode_AsUTF8AndSize( str.ptr(), &size );
			if( utf8 == nullptr )
				throw py::error_already_set();
			text.assign( utf8, static_cast< size_t >( size ) );
		}
		catch( const py::error_already_set &e )
		{
			failure = KXPython::errorTextGet( e );
		}
	} );
	if( !ran )
		exitingFail();
	if( !failure.empty() )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::OperationFailed, failure );
	return JsonHelper::parse( text, KX_LOCATION );
}

}  // namespace KX
