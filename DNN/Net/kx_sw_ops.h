// Software operators of post-processing: stable index sort and softmax.
#pragma once

#include <cstddef>
#include <vector>

namespace KX
{

// Indexes 0..n-1 ordered by data[index], ascending or descending; equal values keep
// their index order.
template< typename T >
std::vector< size_t > argsort( const T *data, size_t n, bool ascending );

// out[i] = exp(in[i]) / sum(exp(in)), computed without overflow; out may be in.
// Raises OperationFailed "Softmax failed: zero-sum data" for n = 0 or a vanishing sum.
template< typename TI, typename TO >
void Softmax( const TI *in, TO *out, size_t n );

}  // namespace KX
