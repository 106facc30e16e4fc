#include "Utilities/kx_interprocess_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Utilities/kx_fork_guard.h"

namespace KX
{

namespace
{

constexpr mode_t kObjectMode = 0666;  // device locks are shared by every user of the host
constexpr size_t kMutexSize = sizeof( pthread_mutex_t );

// Raises the failure of a call that returned its error number instead of setting errno.
[[noreturn]] void codeErrorThrow( const std::string &what, const std::string &name, int code )
{
	errno = code;
	InterprocessMutex::systemErrorThrow( what, name );
}

// The creation locks' sockets open in this process.
struct OpenSockets
{
	std::mutex mutex;  // guards fds
	std::vector< int > fds;
};

OpenSockets &openSockets()
{
	static OpenSockets sockets;
	[[maybe_unused]] static const bool guarded =
		ForkGuard::mutexHold( sockets.mutex, ForkGuard::RankDeviceCreation ) &&
		ForkGuard::childAction(
			[]( void *object ) {
				auto &open = static_cast< OpenSockets * >( object )->fds;
				for( const int fd : open )
					::close( fd );
				open.clear();
			},
			&sockets );
	return sockets;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] const bool s_creationSocketsMadeAtImport = ForkGuard::objectMaker( [] { openSockets(); } );

// A creation-lock socket: a new one is recorded, a closed one forgotten first.
int socketOpen()
{
	auto &sockets = openSockets();
	std::lock_guard< std::mutex > lock( sockets.mutex );
	sockets.fds.reserve( sockets.fds.size() + 1 );
	const int fd = ::socket( AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0 );
	if( fd >= 0 )
		sockets.fds.push_back( fd );
	return fd;
}

void socketClose( int fd )
{
	// Under the mutex: a fork meanwhile would hand the child the socket unrecorded.
	auto &sockets = openSockets();
	std::lock_guard< std::mutex > lock( sockets.mutex );
	sockets.fds.erase( std::remove( sockets.fds.begin(), sockets.fds.end(), fd ), sockets.fds.end() );
	::close( fd );
}

bool allZero( const void *data, size_t size )
{
	const auto *bytes = static_cast< const unsigned char * >( data );
	return std::all_of( bytes, bytes + size, []( unsigned char b ) { return b == 0; } );
}

// Initialises a zero-filled process-shared robust mutex in place.
void mutexInit( pthread_mutex_t *mutex, const std::string &name )
{
	std::memset( static_cast< void * >( mutex ), 0, kMutexSize );
	pthread_mutexattr_t attr;
	pthread_mutexattr_init( &attr );
	int rc = pthread_mutexattr_setpshared( &attr, PTHREAD_PROCESS_SHARED );
	if( rc != 0 )
	{
		pthread_mutexattr_destroy( &attr );
		codeErrorThrow( "Fail to set shared attribute on mutex", name, rc );
	}
	rc = pthread_mutexattr_setrobust( &attr, PTHREAD_MUTEX_ROBUST );
	if( rc != 0 )
	{
		pthread_mutexattr_destroy( &attr );
		codeErrorThrow( "Fail to set robust attribute on mutex", name, rc );
	}
	rc = pthread_mutex_init( mutex, &attr );
	pthread_mutexattr_destroy( &attr );
	if( rc != 0 )
		codeErrorThrow( "Fail to initialize mutex", name, rc );
}

}  // namespace

void InterprocessMutex::systemErrorThrow( const std::string &what, const std::string &name )
{
	const int err = errno;
	throw std::runtime_error( what + " '" + name + "': " + std::strerror( err ) );
}

InterprocessMutex::InterprocessSpinlock::InterprocessSpinlock( const std::string &name, double timeout )
	: m_name( name )
{
	m_socket = socketOpen();
	if( m_socket < 0 )
		systemErrorThrow( "Fail to create socket for spinlock", m_name );

	// Abstract namespace: a leading zero byte, the name cut to 106 bytes, zeros to the end;
	// the whole path field is the address.
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy( address.sun_path + 1, m_name.data(), std::min( m_name.size(), sizeof( address.sun_path ) - 2 ) );

	auto fail = [this]( const char *what, int err ) {
		socketClose( m_socket );
		m_socket = -1;
		codeErrorThrow( what, m_name, err );
	};

	const auto start = std::chrono::steady_clock::now();
	for( ;; )
	{
		const auto elapsedUs =
			std::chrono::duration_cast< std::chrono::microseconds >( std::chrono::steady_clock::now() - start ).count();
		if( ::bind( m_socket, reinterpret_cast< const sockaddr * >( &address ), sizeof( address ) ) == 0 )
			return;
		const int err = errno;
		if( err != EADDRINUSE && err != EEXIST )
			fail( "Fail to bind socket for spinlock", err );
		sched_yield();
		if( static_cast< double >( elapsedUs ) > timeout * 1000.0 )
			fail( "Timeout while acquiring spinlock", err );
	}
}

InterprocessMutex::InterprocessSpinlock::~InterprocessSpinlock()
{
	if( m_socket >= 0 )
		socketClose( m_socket );
}

InterprocessMutex::InterprocessMutex( const std::string &name ) : m_name( name )
{
	InterprocessSpinlock creationLock( m_name + "_lock", kCreationLockTimeoutMs );
	try
	{
		auto map = [this] {
			void *p = ::mmap( nullptr, kMutexSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0 );
			if( p == MAP_FAILED )
				systemErrorThrow( "Fail to map shared memory object", m_name );
			m_mutex = static_cast< pthread_mutex_t * >( p );
		};
		auto grow = [this] {
			if( ::ftruncate( m_fd, kMutexSize ) != 0 )
				systemErrorThrow( "Fail to truncate shared memory object", m_name );
		};

		m_fd = ::shm_open( m_name.c_str(), O_RDWR, 0600 );
		if( m_fd >= 0 )
		{
			// A creator that died half-way left the object short or the mutex uninitialised
			// (an initialised robust mutex is never all zero bytes): finish its work.
			struct stat st;
			if( ::fstat( m_fd, &st ) != 0 )
				systemErrorThrow( "Fail to open shared memory object", m_name );
			if( static_cast< size_t >( st.st_size ) < kMutexSize )
				grow();
			map();
			if( allZero( m_mutex, kMutexSize ) )
				mutexInit( m_mutex, m_name );
		}
		else if( errno == ENOENT )
		{
			m_fd = ::shm_open( m_name.c_str(), O_RDWR | O_CREAT, kObjectMode );
			if( m_fd < 0 )
				systemErrorThrow( "Fail to create shared memory object", m_name );
			if( ::fchmod( m_fd, kObjectMode ) != 0 )
				systemErrorThrow( "Fail to set mode flags for", m_name );
			grow();
			map();
			mutexInit( m_mutex, m_name );
		}
		else
			systemErrorThrow( "Fail to open shared memory object", m_name );
	}
	catch( ... )
	{
		release();
		throw;
	}
}

void InterprocessMutex::release() noexcept
{
	if( m_mutex )
	{
		::munmap( static_cast< void * >( m_mutex ), kMutexSize );
		m_mutex = nullptr;
	}
	if( m_fd >= 0 )
	{
		::close( m_fd );
		m_fd = -1;
	}
}

void InterprocessMutex::releaseLocked() noexcept
{
	if( m_fd < 0 && !m_mutex )
		return;
	try
	{
		InterprocessSpinlock creationLock( m_name + "_lock", kCreationLockTimeoutMs );
		release();
		return;
	}
	catch( ... )
	{
	}
	// Without the creation lock the mapping and the descriptor are released all the same.
	release();
}

void InterprocessMutex::mappingKeepIfHeld() noexcept
{
	if( m_mutex == nullptr )
		return;
	const int taken = pthread_mutex_trylock( m_mutex );
	if( taken == EOWNERDEAD )
		pthread_mutex_consistent( m_mutex );
	if( taken == 0 || taken == EOWNERDEAD )
		pthread_mutex_unlock( m_mutex );
	else
		m_mutex = nullptr;  // still held: never unmapped
}

InterprocessMutex::~InterprocessMutex()
{
	releaseLocked();
}

InterprocessMutex::InterprocessMutex( InterprocessMutex &&other ) noexcept
	: m_name( std::move( other.m_name ) ), m_fd( other.m_fd ), m_mutex( other.m_mutex )
{
	other.m_fd = -1;
	other.m_mutex = nullptr;
}

InterprocessMutex &InterprocessMutex::operator=( InterprocessMutex &&other ) noexcept
{
	if( this != &other )
	{
		releaseLocked();
		m_name = std::move( other.m_name );
		m_fd = other.m_fd;
		m_mutex = other.m_mutex;
		other.m_fd = -1;
		other.m_mutex = nullptr;
	}
	return *this;
}

}  // namespace KX
