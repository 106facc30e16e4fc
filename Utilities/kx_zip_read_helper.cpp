/*
 * Walks a zip archive by index and flattens its regular files into one folder, reading through
 * libzip and writing through POSIX descriptors. extractFilesTo classifies each entry with
 * entryKind and hands the files to entrySave, which copies in blocks of 64 KiB, so memory use does
 * not grow with entry size. Failures travel as libzip codes, write errors included, and the first
 * one ends the loop and becomes the reported error.
 */
#include "Utilities/kx_zip_read_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <zip.h>

#include "Utilities/kx_error_handling.h"
#include "Utilities/kx_file_helper.h"

namespace fs = std::filesystem;

namespace KX
{

namespace
{

constexpr zip_uint8_t kOpsysDos = 0x00;
constexpr zip_uint32_t kDosDirectoryAttribute = 0x10;

// What an entry is, from its name and the attributes of the system that wrote it.
enum class EntryKind { File, Directory, SymbolicLink };

EntryKind entryKind( zip_t *archive, zip_uint64_t index, const std::string &name )
{
	if( !name.empty() && name.back() == '/' )
		return EntryKind::Directory;
	zip_uint8_t opsys = 0;
	zip_uint32_t attributes = 0;
	// Without readable attributes the name alone decides, and it has no trailing slash here.
	if( zip_file_get_external_attributes( archive, index, 0, &opsys, &attributes ) != 0 )
		return EntryKind::File;
	if( opsys == ZIP_OPSYS_UNIX )
	{
		// Unix writers keep the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, octal
		// 120777, a symbolic link.
		const mode_t mode = static_cast< mode_t >( attributes >> 16 );
		if( S_ISLNK( mode ) )
			return EntryKind::SymbolicLink;
		if( S_ISDIR( mode ) )
			return EntryKind::Directory;
	}
	else if( opsys == kOpsysDos && ( attributes & kDosDirectoryAttribute ) != 0 )
		return EntryKind::Directory;
	return EntryKind::File;
}

// Writes the whole buffer; false on a write error.
bool writeAll( int fd, const char *data, size_t size )
{
	while( size > 0 )
	{
		const ssize_t n = ::write( fd, data, size );
		if( n < 0 )
		{
			if( errno == EINTR )
				continue;
			return false;
		}
		// write may take only part of the buffer; the loop goes on with the rest.
		data += n;
		size -= static_cast< size_t >( n );
	}
	return true;
}

}  // namespace

ZipReadHelper::ZipReadHelper( const std::string &archive ) : m_archive( archive )
{
	int code = ZIP_ER_OK;
	m_zip = zip_open( m_archive.c_str(), ZIP_RDONLY, &code );
	if( m_zip == nullptr )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileReadFailed,
			"Error opening .zip archive '" + m_archive + "' for reading (error code " + std::to_string( code ) + ")" );
}

ZipReadHelper::~ZipReadHelper()
{
	if( m_zip )
		zip_discard( m_zip );
}

int ZipReadHelper::entrySave( unsigned long long index, const std::string &dest )
{
	zip_file_t *entry = zip_fopen_index( m_zip, index, 0 );
	// There is no entry handle to ask yet, so the code comes from the archive.
	if( entry == nullptr )
		return zip_error_code_zip( zip_get_error( m_zip ) );

	// A symbolic link at the destination is replaced, never written through.
	struct stat st;
	if( ::lstat( dest.c_str(), &st ) == 0 && S_ISLNK( st.st_mode ) )
		::unlink( dest.c_str() );

	int code = ZIP_ER_OK;
	// O_NOFOLLOW makes the open fail if a link reappears after the unlink; O_TRUNC drops the
	// content of an earlier entry of the same name.
	const int fd = ::open( dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666 );
	if( fd < 0 )
		code = ZIP_ER_OPEN;
	else
	{
		std::vector< char > buffer( 1 << 16 );
		for( ;; )
		{
			const zip_int64_t n = zip_fread( entry, buffer.data(), buffer.size() );
			if( n < 0 )
			{
				code = zip_error_code_zip( zip_file_get_error( entry ) );
				break;
			}
			if( n == 0 )
				break;
			if( !writeAll( fd, buffer.data(), static_cast< size_t >( n ) ) )
			{
				code = ZIP_ER_WRITE;
				break;
			}
		}
		// close can report a delayed write error; it counts only if nothing failed before.
		if( ::close( fd ) != 0 && code == ZIP_ER_OK )
			code = ZIP_ER_WRITE;
	}
	const int closeCode = zip_fclose( entry );
	return code != ZIP_ER_OK ? code : closeCode;
}

void ZipReadHelper::extractFilesTo( const std::string &dir )
{
	try
	{
		FileHelper::dir_create_if_not_exist( dir );
	}
	catch( const std::exception & )
	{
		// Reported below as the first entry that cannot be written.
	}

	int code = ZIP_ER_OK;
	const zip_int64_t count = zip_get_num_entries( m_zip, 0 );
	for( zip_int64_t i = 0; i < count && code == ZIP_ER_OK; i++ )
	{
		const auto index = static_cast< zip_uint64_t >( i );
		zip_stat_t st;
		zip_stat_init( &st );
		if( zip_stat_index( m_zip, index, 0, &st ) != 0 || ( st.valid & ZIP_STAT_NAME ) == 0 )
		{
			code = zip_error_code_zip( zip_get_error( m_zip ) );
			// An entry without a name may leave no libzip error, and a code of ZIP_ER_OK would let
			// the extraction end as a success.
			if( code == ZIP_ER_OK )
				code = ZIP_ER_INCONS;
			break;
		}
		const std::string name = st.name;
		if( entryKind( m_zip, index, name ) != EntryKind::File )
			continue;
		// Only the last component is kept: "a/b/c.bin" is written as "c.bin", so folders in a name
		// cannot lead out of `dir`.
		const fs::path fileName = fs::path( name ).filename();
		if( fileName.empty() || fileName == "." || fileName == ".." )
			continue;
		code = entrySave( index, ( fs::path( dir ) / fileName ).string() );
	}

	if( code != ZIP_ER_OK )
		ErrorHandling::errorAdd( KX_LOCATION, ErrorType::Error, KXErrorID::FileReadFailed,
			"Error extracting files from .zip archive '" + m_archive + "' to '" + dir + "' (error code " +
				std::to_string( code ) + ")" );
}

}  // namespace KX
