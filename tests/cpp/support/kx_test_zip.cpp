/*
 * Writes a zip archive with libzip from a list of entries, replacing an existing file at that
 * path.
 */
#include "support/kx_test_zip.h"

#include <sys/stat.h>

#include <stdexcept>

#include <zip.h>

namespace kxtest
{

void zipWrite( const std::string &path, const std::vector< Entry > &entries )
{
	int error = 0;
	zip_t *archive = zip_open( path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error );
	if( !archive )
		throw std::runtime_error( "zip_open " + std::to_string( error ) );
	for( const auto &e : entries )
	{
		if( e.kind == Kind::Folder )
		{
			if( zip_dir_add( archive, e.name.c_str(), ZIP_FL_ENC_UTF_8 ) < 0 )
				throw std::runtime_error( "zip_dir_add " + e.name );
			continue;
		}
		// The source only borrows the bytes (the final 0 means libzip does not free them) and they
		// are read in zip_close, so entries must live until then.
		zip_source_t *source = zip_source_buffer( archive, e.content.data(), e.content.size(), 0 );
		const zip_int64_t index = zip_file_add( archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8 );
		if( index < 0 )
			throw std::runtime_error( "zip_file_add " + e.name );
		if( e.kind == Kind::StoredFile )
			zip_set_file_compression( archive, static_cast< zip_uint64_t >( index ), ZIP_CM_STORE, 0 );
		// The upper 16 bits of the attributes hold the Unix mode, which marks the entry as a
		// symbolic link; its content is the target path.
		if( e.kind == Kind::Link )
			zip_file_set_external_attributes(
				archive, static_cast< zip_uint64_t >( index ), 0, ZIP_OPSYS_UNIX, ( S_IFLNK | 0777u ) << 16 );
	}
	if( zip_close( archive ) != 0 )
		throw std::runtime_error( "zip_close" );
}

}  // namespace kxtest
