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

# Unity batches: each translation unit compiles a handful of sources together, so the heavy headers (JSON,
# HTTP, gtest) are parsed and their templates generated once per batch instead of once per file. That cuts
# the processor time of a full build to about a third; an edit recompiles its batch.
option(VELMORA_UNITY_BUILD "Compile sources in batches of VELMORA_UNITY_BATCH" ON)
set(VELMORA_UNITY_BATCH 8 CACHE STRING "Sources per batch of the unity build")
if(VELMORA_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
endif()
