# Helpers shared by every package's CMakeLists.txt.

# Warnings for our own code only; generated protobuf sources get them without -Werror.
set(ZARN_WARNINGS -Wall -Wextra -Werror)
set(ZARN_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
set(ZARN_TESTDATA_DIR ${CMAKE_BINARY_DIR}/testdata)

# zarn_library(NAME SOURCES ... [DEPS ...])
# One static library per package; include paths are "zarn/...".
function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${ZARN_GEN_DIR})
  target_compile_options(${name} PRIVATE ${ZARN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# zarn_proto_library(NAME PROTOS ... [DEPS ...])
# Generates C++ for .proto files at build time (never committed). Import paths are relative to
# the source root, so a file imports "zarn/vantle/protobuf/any.proto".
function(zarn_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(cc ${ZARN_GEN_DIR}/${base}.pb.cc)
    set(h ${ZARN_GEN_DIR}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZARN_GEN_DIR}
      COMMAND protobuf::protoc --cpp_out=${ZARN_GEN_DIR} -I${PROJECT_SOURCE_DIR} ${rel}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}")
    list(APPEND srcs ${cc})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${ZARN_GEN_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()

# zarn_test(NAME SOURCES ... [DEPS ...] [NEEDS target ...] [LABEL unit|peer|e2e] [PREFIX p] [TSAN])
# A GoogleTest binary; each test case becomes its own ctest entry. TSAN also marks it "tsan":
# the concurrency-heavy tests that the tsan preset runs. NEEDS: targets built before it (test
# data, probe programs it starts). PREFIX: put before every ctest name (so `ctest -R` can select a
# package's tests whatever their suite names).
function(zarn_test name)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "LABEL;PREFIX" "SOURCES;DEPS;NEEDS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(ARG_TSAN)
    # One label, since test discovery cannot carry a list: ctest -L takes a regular expression,
    # so "unit-tsan" answers both -L unit and -L tsan.
    set(ARG_LABEL "${ARG_LABEL}-tsan")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZARN_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    ZARN_TESTDATA_DIR="${ZARN_TESTDATA_DIR}"
    ZARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZARN_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS "${ARG_LABEL}" ENVIRONMENT "ZARN_TESTDATA_DIR=${ZARN_TESTDATA_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
