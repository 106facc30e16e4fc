/*
 * An error counts as answered only if it equals the kept result; before one is kept, nothing
 * matches, not even null.
 */
#include "Core/Serving/kx_read_failure_answer.h"

namespace KX
{

bool ReadFailureAnswer::answered( const json &error ) const
{
	return !m_answer.is_null() && m_answer == error;
}

}  // namespace KX
