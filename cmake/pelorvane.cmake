# Helpers shared by every package's CMakeLists.txt.

# add_subdirectory for every direct child of DIR that has a CMakeLists.txt
# (skipping the folders handled explicitly by the top-level file).
function(pv_add_subdirs DIR)
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${DIR} ${CMAKE_SOURCE_DIR}/${DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${DIR}/${child})
    # Added explicitly by the top-level file.
    if(path STREQUAL "tests/support" OR path STREQUAL "tests/fuzz")
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${path} AND EXISTS ${CMAKE_SOURCE_DIR}/${path}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${path} ${CMAKE_BINARY_DIR}/${path})
    endif()
  endforeach()
endfunction()

# pv_library(NAME <name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# A static library pv_<name> from every .cpp in the current folder.
# Headers are included as "pkg/file.h" from the src/ root.
function(pv_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(pv_${A_NAME} STATIC ${srcs})
  target_include_directories(pv_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pv_${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# pv_test(NAME <name> [DEPS <targets...>] [SOURCES ...] [LABELS ...] [TIMEOUT s] [SERIAL])
# SERIAL: run alone, for tests whose outside peer is sensitive to machine load.
# A GoogleTest binary test_<name> from every .cpp in the current folder,
# each test registered with CTest.
function(pv_test)
  cmake_parse_arguments(A "SERIAL" "NAME;TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(test_${A_NAME} ${srcs})
  target_include_directories(test_${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(test_${A_NAME} PRIVATE PV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(test_${A_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_NAME};${A_LABELS}" RUN_SERIAL ${serial})
endfunction()

# pv_desktop_module(<target> <file name> <sources...>): a module of the
# desktop toolkit (platform/desktop_module.h), built beside the client. Only
# its entry points are exported; what it calls of the program stays undefined
# until the program loads it.
function(pv_desktop_module target name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/cmd/client
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()

# pv_desktop_modules_built_with(<target>): the desktop modules are built
# with the target's executable (the client's folder holds them). In a
# sanitizer build the program loads the toolkit libraries at start: the leak
# checker of Debian's GCC misreads the dynamic TLS of libraries that dlopen
# brings in later and crashes at exit; loaded at start their TLS is static.
function(pv_desktop_modules_built_with target)
  if(PELORVANE_SANITIZE AND TARGET PkgConfig::WEBKIT AND TARGET PkgConfig::GTK3)
    target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" PkgConfig::WEBKIT PkgConfig::GTK3
      "-Wl,--pop-state")
  endif()
  foreach(module pv_window_module pv_startup_window_module)
    if(TARGET ${module})
      add_dependencies(${target} ${module})
    endif()
  endforeach()
endfunction()

# pv_desktop_modules_beside(<target>): the desktop modules linked beside the
# target's executable, where the program looks for them.
function(pv_desktop_modules_beside target)
  pv_desktop_modules_built_with(${target})
  foreach(module pv_window_module pv_startup_window_module)
    if(TARGET ${module})
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${module}>
                $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_NAME:${module}>
        VERBATIM)
    endif()
  endforeach()
endfunction()
