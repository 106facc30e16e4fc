/*
 * Keeps the last accept error, so an equal one straight after it goes unreported until accepted()
 * clears it.
 */
#include "Core/Serving/kx_accept_backoff.h"

namespace KX
{

constexpr std::chrono::milliseconds AcceptBackoff::PAUSE;

bool AcceptBackoff::failed( const boost::system::error_code &ec )
{
	const bool report = ec != m_last;
	m_last = ec;
	return report;
}

void AcceptBackoff::accepted()
{
	m_last = boost::system::error_code();
}

void AcceptBackoff::pauseThen( boost::asio::steady_timer &timer, std::function< void() > retry )
{
	timer.expires_after( PAUSE );
	timer.async_wait( [ retry = std::move( retry ) ]( const boost::system::error_code &ec ) {
		// Cancelling the timer completes the wait with an error, which drops the retry.
		if( !ec )
			retry();
	} );
}

}  // namespace KX
