// Holds a group of simulated (DUMMY) devices on a thread of its own, as another user would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>

#include "Core/Runtime/kx_resource_allocator.h"

namespace kxtest
{

class DummyDevicesHeld
{
public:
	// Returns once the devices of `mask` are locked by the holder thread.
	explicit DummyDevicesHeld( uint64_t mask ) : m_mask( mask )
	{
		std::promise< void > locked;
		m_thread = std::thread( [ this, &locked ] {
			auto &allocator = KX::CoreResourceAllocator::instance();
			const KX::DeviceTypeIndex dummy = allocator.deviceTypeFromName( "", "DUMMY" );
			EXPECT_TRUE( allocator.deviceLock( dummy, m_mask, -1 ) );
			locked.set_value();
			m_release.get_future().wait();
			allocator.deviceUnlock( dummy, m_mask );
		} );
		locked.get_future().wait();
	}

	// Unlocks them and joins the holder thread.
	~DummyDevicesHeld()
	{
		m_release.set_value();
		m_thread.join();
	}

	DummyDevicesHeld( const DummyDevicesHeld & ) = delete;
	DummyDevicesHeld &operator=( const DummyDevicesHeld & ) = delete;

private:
	uint64_t m_mask;
	std::promise< void > m_release;
	std::thread m_thread;
};

}  // namespace kxtest
