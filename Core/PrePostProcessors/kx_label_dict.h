// Process-wide cache of label dictionaries: JSON objects mapping decimal class numbers to labels.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Utilities/kx_json_helper.h"

namespace KX
{

class ClassLabelsRegistry
{
public:
	// A parsed dictionary; never modified once stored, so holders read it without a lock.
	using Dictionary = std::shared_ptr< const json >;

	// The process-wide registry, built on first use.
	static ClassLabelsRegistry &instance();

	// The dictionary of the label file at `path` (the text is the key, not normalised), read
	// and parsed on the first request; a fresh empty object for an empty path. Never null.
	// Raises the file-read, parse or "dict.is_object()" error and caches nothing then.
	Dictionary dictionaryGet( const std::string &path );

	// Drops the entry of `path`, or every entry for an empty path; holders keep their copy.
	void dictionaryErase( const std::string &path );

	ClassLabelsRegistry( const ClassLabelsRegistry & ) = delete;
	ClassLabelsRegistry &operator=( const ClassLabelsRegistry & ) = delete;

private:
	ClassLabelsRegistry() = default;

	std::mutex m_lock;
	std::map< std::string, Dictionary > m_dictionaries;
};

}  // namespace KX
