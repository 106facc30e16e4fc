// The local model zoo: a folder of model packages (parameter file plus model files beside it),
// scanned into a table of usable models by name. With the cloud-cache layout it is the base of
// the cloud zoo, which shares the table entry, the statuses and the table lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/kx_json_helper.h"
#include "Utilities/kx_model_params.h"

namespace KX
{

class ModelZooLocal
{
public:
	// State of a table entry.
	enum ModelStatus : int {
		Ready = 0,        // parameters loaded and a device present
		Downloading = 1,  // a cloud request is checking or downloading it; others wait
		Invalid = 2,      // unusable package, or the last cloud request failed
		NoDevice = 3      // no device of its runtime agent and device type
	};

	// One table entry.
	struct ZooModelInfo
	{
		ModelParamsWriter params;                             // collection, file references resolved
		ModelStatus status;                                   //
		std::chrono::steady_clock::time_point lastUsed;       // construction or load; renewed by cloud requests
		std::string message;                                  // reason for Invalid or NoDevice
		size_t size;                                          // bytes of the regular files below folder
		std::string folder;                                   // folder of the parameter file

		ZooModelInfo( ModelStatus st = Invalid, const std::string &msg = "" );
	};

	using ModelMap = std::map< std::string, ZooModelInfo >;

	// Does not scan: the table stays empty until rescanModelZooDir. "" means ".".
	ModelZooLocal( const std::string &folder, bool cloudLayout );
	virtual ~ModelZooLocal();

	ModelZooLocal( const ModelZooLocal & ) = delete;
	ModelZooLocal &operator=( const ModelZooLocal & ) = delete;

	// Rebuilds the table from the folder (scanned without the lock). A failing scan raises and
	// leaves the old table. Entries in Downloading are carried over into the new table.
	void rescanModelZooDir();

	// The Ready models of folder by name; the first name met in the walk wins. Raises the file
	// system's error for a folder that cannot be walked.
	static ModelMap scanDirForModels( const std::filesystem::path &folder, bool cloudLayout );

	// Loads one parameter file; never throws: problems become the entry's status and message.
	static ZooModelInfo modelFileLoad( const std::filesystem::path &jsonPath, const std::string &name );

	// A copy of the named entry's collection; raises BadParameter for a name not in the table.
	ModelParamsWriter modelInfoGet( const std::string &name );

	// One 17-key object per Ready model, in name order.
	std::vector< json > modelListGet();

	// The "id" of a model list entry: 64-bit multiply-shift hash of the name's bytes.
	static std::uint64_t modelNameHash( const std::string &name );

	// The zoo folder.
	const std::filesystem::path &zooDirGet() const { return m_zooDir; }

protected:
	std::filesystem::path m_zooDir;         // "." for an empty folder text
	bool m_cloudLayout;                     // cloud-cache layout: names are relative folders
	ModelMap m_models;                      // model table; in a local zoo only Ready entries
	std::mutex m_mutex;                     // guards m_models and m_totalSize
	std::condition_variable m_statusChanged;  // with m_mutex: wakes waiters for Downloading entries
	size_t m_totalSize = 0;                 // sum of size over the table
};

}  // namespace KX
