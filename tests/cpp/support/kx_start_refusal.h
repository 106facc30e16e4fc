// Threads that cannot start, for the tests of the calls that ask for them: while a StartRefusal
// lives, a KX::HostThread that may enter a host (Host::May) asked for on a refusing thread fails
// with EAGAIN; on any other thread it starts as a plain thread. While a StartRefusalAfter lives,
// one start of any KX::HostThread, plain or host, fails with EAGAIN after a given number went
// through.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "Utilities/kx_host_thread.h"

namespace kxtest
{

// The text of a start that failed with EAGAIN.
inline const std::string kStartRefused = "cannot start a thread: Resource temporarily unavailable";

class StartRefusal
{
public:
	// Refuses the starts asked on the calling thread for its scope.
	class Here
	{
	public:
		Here() : m_was( t_refusing ) { t_refusing = true; }
		~Here() { t_refusing = m_was; }
		Here( const Here & ) = delete;
		Here &operator=( const Here & ) = delete;

	private:
		bool m_was;
	};

	// Which threads refuse from the start.
	enum class Where
	{
		Here,  // the making thread, until the end
		Elsewhere  // only those that hold a Here
	};

	explicit StartRefusal( Where where = Where::Here )
	{
		s_refused = 0;
		if( where == Where::Here )
			m_here.emplace();
		KX::HostThread::starterSet( &starter );
	}
	~StartRefusal() { KX::HostThread::starterSet( nullptr ); }
	StartRefusal( const StartRefusal & ) = delete;
	StartRefusal &operator=( const StartRefusal & ) = delete;

	// Starts refused so far.
	int refused() const { return s_refused.load(); }

private:
	static int starter( std::function< void() > & )
	{
		if( !t_refusing )
			return KX::HostThread::kDeclined;
		s_refused++;
		return EAGAIN;
	}

	static inline thread_local bool t_refusing = false;
	static inline std::atomic< int > s_refused{ 0 };
	std::optional< Here > m_here;
};

// Lets the first `through` starts go and refuses the next one; those after it go again. Counts the
// starts asked on the making thread (Asked::Here) or on every other thread (Asked::Elsewhere).
class StartRefusalAfter
{
public:
	enum class Asked
	{
		Here,
		Elsewhere
	};

	StartRefusalAfter( int through, Asked asked )
	{
		s_left = through;
		s_maker = std::this_thread::get_id();
		s_here = asked == Asked::Here;
		KX::HostThread::startCheckSet( &check );
	}
	~StartRefusalAfter() { KX::HostThread::startCheckSet( nullptr ); }
	StartRefusalAfter( const StartRefusalAfter & ) = delete;
	StartRefusalAfter &operator=( const StartRefusalAfter & ) = delete;

	// Whether the start was refused.
	bool refused() const { return s_left.load() < 0; }

private:
	static int check( KX::HostThread::Host )
	{
		if( ( std::this_thread::get_id() == s_maker.load() ) != s_here.load() )
			return 0;
		return s_left-- == 0 ? EAGAIN : 0;
	}

	static inline std::atomic< int > s_left{ 0 };
	static inline std::atomic< std::thread::id > s_maker{};
	static inline std::atomic< bool > s_here{ true };
};

// The text `fn` raised as a start that failed with EAGAIN; "<no exception>" when it returned.
template< typename Fn >
std::string startFailureOf( Fn &&fn )
{
	try
	{
		fn();
	}
	catch( const std::system_error &e )
	{
		EXPECT_EQ( e.code(), std::errc::resource_unavailable_try_again );
		return e.what();
	}
	return "<no exception>";
}

}  // namespace kxtest
