/*
 * Parses label files into shared, immutable JSON objects and hands the same object to later
 * requests with the same path text. One mutex covers lookup, file read, parse and insertion.
 */
#include "Core/PrePostProcessors/kx_label_dict.h"

#include "Utilities/kx_assert.h"
#include "Utilities/kx_file_helper.h"
#include "Utilities/kx_fork_guard.h"

namespace KX
{

ClassLabelsRegistry &ClassLabelsRegistry::instance()
{
	static ClassLabelsRegistry registry;
	// A function-local static, so the registry's mutex is registered once and after the registry
	// exists.
	[[maybe_unused]] static const bool guarded = ForkGuard::mutexHold( registry.m_lock, ForkGuard::RankLabelRegistry );
	return registry;
}

// Made at import (ForkGuard::objectsMake), never by the first thread that asks.
[[maybe_unused]] static const bool s_labelRegistryMadeAtImport = ForkGuard::objectMaker( [] { ClassLabelsRegistry::instance(); } );

ClassLabelsRegistry::Dictionary ClassLabelsRegistry::dictionaryGet( const std::string &path )
{
	// Held across the file read and the parse as well, so two threads asking for one new path
	// cannot both load it.
	std::lock_guard< std::mutex > lock( m_lock );
	if( path.empty() )
		return std::make_shared< const json >( json::object() );
	const auto found = m_dictionaries.find( path );
	if( found != m_dictionaries.end() )
		return found->second;

	json dict = JsonHelper::parse( FileHelper::file2string( path, false ), KX_LOCATION );
	KX_ASSERT( dict.is_object() );
	Dictionary stored = std::make_shared< const json >( std::move( dict ) );
	m_dictionaries.emplace( path, stored );
	return stored;
}

void ClassLabelsRegistry::dictionaryErase( const std::string &path )
{
	std::lock_guard< std::mutex > lock( m_lock );
	if( path.empty() )
		m_dictionaries.clear();
	else
		m_dictionaries.erase( path );
}

}  // namespace KX
