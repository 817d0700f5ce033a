# Faster builds where the tools are present; every one is optional, so a bare compiler still builds.
include(CheckLinkerFlag)

option(VELMORA_CCACHE "Compile through ccache when it is installed" ON)
option(VELMORA_LLD "Link with lld when the compiler accepts it" ON)

# ccache: paths below the project root are hashed relative to it, so checkouts share hits. The sloppiness
# lets precompiled headers be cached (their defines and time stamps are not part of the hash). The cache
# folder is ccache's own setting (CCACHE_DIR, by default under the home folder).
if(VELMORA_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VELMORA_CCACHE_PROGRAM ccache)
  if(VELMORA_CCACHE_PROGRAM)
    set(velmora_launcher ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${VELMORA_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${velmora_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${velmora_launcher})
  endif()
endif()

if(VELMORA_LLD)
  check_linker_flag(CXX -fuse-ld=lld VELMORA_HAVE_LLD)
  if(VELMORA_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
