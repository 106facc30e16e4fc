#include "Utilities/kx_trace_clock.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <chrono>
#include <cmath>

namespace KXTrace
{

namespace
{

int64_t systemNs()
{
	return std::chrono::duration_cast< std::chrono::nanoseconds >( std::chrono::system_clock::now().time_since_epoch() )
		.count();
}

// The invariant time-stamp counter: same rate in every power state, on every core.
bool counterInvariant()
{
	unsigned a = 0, b = 0, c = 0, d = 0;
	if( !__get_cpuid( 0x80000000u, &a, &b, &c, &d ) || a < 0x80000007u )
		return false;
	__get_cpuid( 0x80000007u, &a, &b, &c, &d );
	return ( d & ( 1u << 8 ) ) != 0;
}

// Decided once, on first use: stamps are taken during static initialisation too.
bool counterUsed()
{
	static const bool used = counterInvariant();
	return used;
}

// Both clocks at one moment: the system clock read between two stamps, the closest pair of a few
// tries, since a thread interrupted between the reads would pair values of different moments.
void readingTake( int64_t &ns, int64_t &stamp )
{
	int64_t closest = -1;
	for( int i = 0; i < 5; i++ )
	{
		const int64_t first = TraceClock::stamp();
		const int64_t now = systemNs();
		const int64_t second = TraceClock::stamp();
		if( closest < 0 || second - first < closest )
		{
			closest = second - first;
			ns = now;
			stamp = first + ( second - first ) / 2;
		}
	}
}

}  // namespace

TraceClock::TraceClock()
{
	readingTake( m_anchorNs, m_anchorStamp );
	m_lastNs = m_anchorNs;
	m_lastStamp = m_anchorStamp;
}

int64_t TraceClock::stamp()
{
	return counterUsed() ? static_cast< int64_t >( __rdtsc() ) : systemNs();
}

void TraceClock::calibrate()
{
	if( !counterUsed() )
		return;
	int64_t ns, now;
	readingTake( ns, now );
	if( ns <= m_anchorNs || now <= m_anchorStamp )
	{
		// The system clock was set back: measure afresh from here.
		m_anchorNs = ns;
		m_anchorStamp = now;
	}
	else
	{
		const double rate = static_cast< double >( ns - m_anchorNs ) / static_cast< double >( now - m_anchorStamp );
		// Over 100 ms the counter's rate is known to far better than 0.1 %: a larger change means
		// the system clock was set, so the span restarts here and the rate stays.
		constexpr int64_t kLongSpanNs = 100000000;
		if( m_rateSpanNs > kLongSpanNs && std::fabs( rate / m_nsPerStamp - 1.0 ) > 1e-3 )
		{
			m_anchorNs = ns;
			m_anchorStamp = now;
		}
		else
		{
			m_nsPerStamp = rate;
			m_rateSpanNs = ns - m_anchorNs;
		}
	}
	m_lastNs = ns;
	m_lastStamp = now;
}

int64_t TraceClock::toNs( int64_t stamp ) const
{
	if( !counterUsed() )
		return stamp;
	return m_lastNs + std::llround( static_cast< double >( stamp - m_lastStamp ) * m_nsPerStamp );
}

}  // namespace KXTrace
