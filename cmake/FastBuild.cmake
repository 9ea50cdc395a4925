# Unity builds for the test trees (scripts/test turns STOW_UNITY on): each library and test binary is compiled in
# batches of its sources, one translation unit per batch (by default all its sources in one). Most of the time of a
# translation unit here goes to parsing the standard library, Boost, nlohmann-json and GoogleTest and to
# instantiating and generating their templates again; a batch does that once for all its sources. (Precompiled
# headers of the same set were measured too: with GCC's 300 MB headers every translation unit took as long as
# before, and the build more time in the kernel. They are not used.)
#
# The test trees compile at -O0. Optimising was measured with ASan+UBSan (processor time of each batch, the levels of
# one batch compiled side by side): a test binary's batch took 1.10 times as long at -Og and 1.72 times at -O1, although
# its object came out a third smaller; a library's batch 1.15 and 1.61 times (the libraries' batches measured one after
# another: 1.1 to 2.3 times at -O1, 1.43 times in sum). At -O1 GCC's may-be-uninitialised analysis also fails the build
# in Boost's headers. Batch sizes are left whole too: a cold two-core build keeps its three jobs running to within a
# minute of its end, so smaller batches would add parsing without shortening the wait for the last one.
#
# Batches still compile the same template instantiations again, each for itself: before the change below, 55% of the
# code the ASan tree generated (71 of 128 MB over its 65 objects) was a function that another batch generated too
# (std::string's in 64 batches, nlohmann::json's in 30, boost::format's in 26). The most common of them are compiled
# once, into the foundation library (cmake/unity/SharedInstantiations.cpp), and declared extern in every batch that
# links it (cmake/unity/SharedInstantiations.h, included after each source of a batch): a sixth less code, and 11%
# less processor time for a cold ASan tree (1,212 processor-seconds instead of 1,370, the two built side by side; the
# shared unit itself takes 30 of them). The test trees only: the release build compiles as it always did.
#
# Batching hides a missing include, so the release build (scripts/build) keeps one object per source: a source
# that does not include what it uses fails there.
#
# Batching puts the sources of a target into one scope, so a helper with internal linkage needs a name of its own
# within its library or test binary (the compiler says so when two meet). A source that declares a zelLogger() of
# its own at namespace scope would hand its logger to the sources after it in silence: such a source is built on
# its own (found below); so is a source that needs a macro defined before the system headers it includes
# (SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt).

option(STOW_UNITY "Build each library and test binary in batches of sources" OFF)
set(STOW_UNITY_BATCH_SIZE 0 CACHE STRING "Sources per batch of a unity build (0: all sources of a target)")

# Every target defined in DIR and below.
function(stow_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    stow_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sources of TARGET that define a zelLogger() at namespace scope (a line that begins with its definition) are
# left out of the batches.
function(stow_skip_own_loggers target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${source_dir}/${source})
    endif()
    file(STRINGS ${source} own_logger REGEX "^(static )?(const )?(zel::)?LoggerPtr&? zelLogger\\(\\)")
    if(own_logger)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# The tests' own code without the costliest undefined behaviour checks (STOW_LEAN_TEST_UBSAN in CMakeLists.txt).
function(stow_lighten_test_checks)
  get_property(subdirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  if(NOT STOW_LEAN_TEST_UBSAN OR NOT STOW_SANITIZE MATCHES "undefined" OR NOT "${PROJECT_SOURCE_DIR}/tests" IN_LIST
                                                                          subdirs)
    return()
  endif()
  stow_collect_targets(${PROJECT_SOURCE_DIR}/tests targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -fno-sanitize=vptr,alignment,pointer-overflow)
    endif()
  endforeach()
endfunction()

# Whether TARGET links the foundation library, directly or through the project's other libraries (OUT: ON/OFF).
function(stow_links_foundation target out)
  set(seen ${target})
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current STREQUAL "foundation")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    get_target_property(links ${current} LINK_LIBRARIES)
    get_target_property(interface_links ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface_links)
      if(TARGET "${link}" AND NOT link IN_LIST seen)
        list(APPEND seen ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# Batches the project's libraries and executables; called once every target is defined.
function(stow_apply_unity_build)
  stow_lighten_test_checks()
  if(NOT STOW_UNITY)
    return()
  endif()
  # The template instantiations that most batches share are compiled once, into the foundation library, and
  # declared extern in every batch that links it (cmake/unity/SharedInstantiations.h).
  set(shared_instantiations ${PROJECT_SOURCE_DIR}/cmake/unity/SharedInstantiations.cpp)
  target_sources(foundation PRIVATE ${shared_instantiations})
  set_source_files_properties(${shared_instantiations} TARGET_DIRECTORY foundation PROPERTIES
                              SKIP_UNITY_BUILD_INCLUSION ON)
  stow_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${STOW_UNITY_BATCH_SIZE})
      stow_skip_own_loggers(${target})
      stow_links_foundation(${target} links_foundation)
      if(links_foundation)
        set_target_properties(
          ${target} PROPERTIES UNITY_BUILD_CODE_AFTER_INCLUDE
                               "#include \"${PROJECT_SOURCE_DIR}/cmake/unity/SharedInstantiations.h\"")
      endif()
    endif()
  endforeach()
endfunction()
