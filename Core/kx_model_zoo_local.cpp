/*
 * Sets up a local zoo and its model entries; an empty folder name means the current directory, and
 * an entry counts as used when created.
 */
#include "Core/kx_model_zoo_local.h"

namespace KX
{

ModelZooLocal::ZooModelInfo::ZooModelInfo( ModelStatus st, const std::string &msg ) :
	params( "{}" ), status( st ), lastUsed( std::chrono::steady_clock::now() ), message( msg ), size( 0 )
{}

ModelZooLocal::ModelZooLocal( const std::string &folder, bool cloudLayout ) :
	m_zooDir( folder.empty() ? std::filesystem::path( "." ) : std::filesystem::path( folder ) ),
	m_cloudLayout( cloudLayout )
{}

ModelZooLocal::~ModelZooLocal() = default;

}  // namespace KX
