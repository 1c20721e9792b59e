# DKIT as a library other doors build on: the versions generated from their one source, and
# libdkit installed with its header, a CMake package (find_package(dkit) -> dkit::dkit), a
# pkg-config file and dkit(3), in the install component dkit_dev, which make package turns into
# the libdkit-dev package beside fenwold. Included from CMakeLists.txt after the targets.
include(CMakePackageConfigHelpers)

# ---------------------------------------------------------------------------------------------
# Versions. CMakeLists.txt holds them: project(VERSION) for the door and the stand-in,
# DKIT_VERSION for the kit, FENWOLD_RELEASE_DATE for the door's banner.
if(NOT DKIT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "DKIT_VERSION \"${DKIT_VERSION}\" is not MAJOR.MINOR")
endif()
set(DKIT_VERSION_MAJOR ${CMAKE_MATCH_1})
# "2.24": minor 24; a leading zero would read as octal in #if.
math(EXPR DKIT_VERSION_MINOR "${CMAKE_MATCH_2}")
math(EXPR DKIT_VERSION_NUMBER "${DKIT_VERSION_MAJOR} * 100 + ${DKIT_VERSION_MINOR}")
set(DKIT_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/dkit_version.h.in ${DKIT_GENERATED_INCLUDE}/dkit/version.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/fenwold_version.h.in
               ${CMAKE_BINARY_DIR}/generated/app/fenwold_version.h @ONLY)
target_include_directories(dkit PUBLIC $<BUILD_INTERFACE:${DKIT_GENERATED_INCLUDE}>)
# app.h takes the door's banner text from it: everything that includes app.h sees it.
foreach(target fenwold_ledger fenwold_app)
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated/app)
endforeach()
foreach(target fenwold)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/app)
  endif()
endforeach()

set(DKIT_PUBLIC_HEADER_DIR ${PROJECT_SOURCE_DIR}/kit/include/dkit)

# ---------------------------------------------------------------------------------------------
# The library. Static only: see the README's "DKIT, the door kit".
# Libraries, dkit.pc and the CMake package go to the multiarch directory (lib/x86_64-linux-gnu)
# under any prefix, where Debian's compilers, pkg-config (cross-compiling too) and CMake look.
set(DKIT_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND DKIT_INSTALL_LIBDIR STREQUAL "lib")
  set(DKIT_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
# The platform layer's objects are inside libdkit.a: a door links that one library.
set(DKIT_INSTALL_TARGETS dkit)
# The build tree's include directories stay the build's; the installed targets see only the
# installed include directory.
foreach(target IN LISTS DKIT_INSTALL_TARGETS)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped)
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endforeach()
target_include_directories(dkit INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS ${DKIT_INSTALL_TARGETS} EXPORT dkit-targets
        ARCHIVE DESTINATION ${DKIT_INSTALL_LIBDIR} COMPONENT dkit_dev)
if(EXISTS ${DKIT_PUBLIC_HEADER_DIR}/dkit.h)
  install(DIRECTORY ${DKIT_PUBLIC_HEADER_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dkit
          COMPONENT dkit_dev FILES_MATCHING PATTERN "*.h")
else()
  install(FILES ${DKIT_PUBLIC_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dkit COMPONENT dkit_dev)
endif()
install(FILES ${DKIT_GENERATED_INCLUDE}/dkit/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dkit
        COMPONENT dkit_dev)

# The CMake package: relocatable, as CMake's packages are.
set(DKIT_CMAKE_DIR ${DKIT_INSTALL_LIBDIR}/cmake/dkit)
install(EXPORT dkit-targets NAMESPACE dkit:: FILE dkitTargets.cmake DESTINATION ${DKIT_CMAKE_DIR}
        COMPONENT dkit_dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dkitConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/dkit-package/dkitConfig.cmake
                              INSTALL_DESTINATION ${DKIT_CMAKE_DIR})
# A newer minor version serves a door built for an older one; a new major version does not.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/dkit-package/dkitConfigVersion.cmake
                                 VERSION ${DKIT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/dkit-package/dkitConfig.cmake
              ${CMAKE_BINARY_DIR}/dkit-package/dkitConfigVersion.cmake
        DESTINATION ${DKIT_CMAKE_DIR} COMPONENT dkit_dev)

# dkit.pc names the prefix the kit is installed under, which cmake --install --prefix and
# CPack choose only at install time: it is written then, straight to its place (never into the
# build tree, where a package and an install running at once would share it).
set(DKIT_PC_LIBS)
foreach(target IN LISTS DKIT_INSTALL_TARGETS)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  string(APPEND DKIT_PC_LIBS " -l${name}")
endforeach()
string(STRIP "${DKIT_PC_LIBS}" DKIT_PC_LIBS)
foreach(kind LIBDIR INCLUDEDIR)
  set(dir ${CMAKE_INSTALL_${kind}})
  if(kind STREQUAL LIBDIR)
    set(dir ${DKIT_INSTALL_LIBDIR})
  endif()
  if(IS_ABSOLUTE "${dir}")
    set(DKIT_PC_${kind} "${dir}")
  else()
    set(DKIT_PC_${kind} "\${prefix}/${dir}")
  endif()
endforeach()
set(prefix "@prefix@") # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/dkit.pc.in ${CMAKE_BINARY_DIR}/dkit-package/dkit.pc.in @ONLY)
unset(prefix)
if(IS_ABSOLUTE "${DKIT_INSTALL_LIBDIR}")
  set(pc_dir "${DKIT_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_dir "\${CMAKE_INSTALL_PREFIX}/${DKIT_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
set(pc \"\$ENV{DESTDIR}${pc_dir}/dkit.pc\")
message(STATUS \"Installing: \${pc}\")
configure_file(\"${CMAKE_BINARY_DIR}/dkit-package/dkit.pc.in\" \"\${pc}\" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")"
        COMPONENT dkit_dev)

# dkit(3) with the kit's version filled in, compressed as the door's pages are; the package's
# copyright and changelog.
configure_file(${PROJECT_SOURCE_DIR}/man/dkit.3 ${CMAKE_BINARY_DIR}/generated/man/dkit.3 @ONLY)
set(compressed ${CMAKE_BINARY_DIR}/compressed/dkit.3.gz)
add_custom_command(OUTPUT ${compressed}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed
                   COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_BINARY_DIR}/generated/man/dkit.3 > ${compressed}
                   DEPENDS ${CMAKE_BINARY_DIR}/generated/man/dkit.3 VERBATIM)
add_custom_target(compressed-dkit-docs ALL DEPENDS ${compressed})
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dkit_dev)
set(DKIT_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/libdkit-dev)
install(FILES debian/copyright ${CMAKE_BINARY_DIR}/compressed/changelog.gz DESTINATION ${DKIT_DOCDIR}
        COMPONENT dkit_dev)

# ---------------------------------------------------------------------------------------------
# The packages: one per component, both of this source's version.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL fenwold dkit_dev)
set(CPACK_DEBIAN_FENWOLD_PACKAGE_NAME fenwold)
# CPack puts the one summary above every component's description: each description carries its
# own summary line instead.
set(CPACK_DEBIAN_FENWOLD_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
set(CPACK_DEBIAN_FENWOLD_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DKIT_DEV_PACKAGE_NAME libdkit-dev)
set(CPACK_DEBIAN_DKIT_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DKIT_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DKIT_DEV_DESCRIPTION "door kit for multinode bulletin boards (development files)
DKIT is the kit the Fenwold door is built on: the host's drop file, the
caller's terminal with attribute codes, prompts and a line editor, shared files
opened with the sharing rules, the user directory and the other nodes.
The package holds the static library, its header, a CMake package, dkit.pc
and the reference dkit(3).")

# Tests and programs that print or check a version read it from here.
if(TARGET test_tools)
  target_compile_definitions(test_tools PRIVATE FENWOLD_RELEASE="${PROJECT_VERSION}")
endif()

# The kit installed from this build tree and a small door built on it both ways. A door linking
# a kit built under the sanitizers needs them too.
if(FENWOLD_TESTS)
  set(consumer_flags)
  if(FENWOLD_SANITIZE)
    set(consumer_flags -fsanitize=address,undefined)
  endif()
  add_test(NAME Package.DkitInstalledAndADoorBuiltOnIt
           COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/dkit_install_test.sh ${PROJECT_BINARY_DIR}
                   ${DKIT_VERSION} ${consumer_flags})
  set_tests_properties(Package.DkitInstalledAndADoorBuiltOnIt PROPERTIES TIMEOUT 300)
endif()
