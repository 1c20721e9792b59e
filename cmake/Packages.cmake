# The door's version header, and the Debian packages: fenwold (the door and the stand-in) and
# libdkit-dev (the kit's install component, kit/cmake/DkitInstall.cmake), each of its own
# version. Included at the end of CMakeLists.txt, after the targets.

# The door's versions, from project(VERSION) and FENWOLD_RELEASE_DATE.
configure_file(${CMAKE_CURRENT_LIST_DIR}/fenwold_version.h.in
               ${CMAKE_BINARY_DIR}/generated/app/fenwold_version.h @ONLY)
# app.h takes the door's banner text from it: everything that includes app.h sees it.
foreach(target fenwold_ledger fenwold_app)
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated/app)
endforeach()
foreach(target fenwold)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/app)
  endif()
endforeach()
# Tests and programs that print or check a version read it from here.
if(TARGET test_tools)
  target_compile_definitions(test_tools PRIVATE FENWOLD_RELEASE="${PROJECT_VERSION}")
endif()

# libdkit-dev's copyright and changelog, beside the kit's documents.
if(TARGET dkit_internals)
  install(FILES debian/copyright ${CMAKE_BINARY_DIR}/compressed/changelog.gz
          DESTINATION ${DKIT_INSTALL_DOCDIR} COMPONENT dkit_dev)
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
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
The package holds the static library, its header, a CMake package, dkit.pc,
the reference dkit(3) and an example door.")
# One CPack run gives all its packages one version: fenwold is this configuration's (cpack -G
# DEB), libdkit-dev one of its own that carries the kit's version (cpack -G DEB --config
# CPackConfig-libdkit-dev.cmake). make package runs both.
set(CPACK_COMPONENTS_ALL fenwold)
include(CPack)
if(TARGET dkit_internals)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/CPackConfig-libdkit-dev.cmake CONTENT
       [[# libdkit-dev, of the kit's version: cpack -G DEB --config CPackConfig-libdkit-dev.cmake
include("@CMAKE_BINARY_DIR@/CPackConfig.cmake")
set(CPACK_COMPONENTS_ALL dkit_dev)
set(CPACK_PACKAGE_VERSION "@dkit_VERSION@")
set(CPACK_PACKAGE_FILE_NAME "libdkit-dev-@dkit_VERSION@-Linux")
]] @ONLY)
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
                   ${dkit_VERSION} ${consumer_flags})
  set_tests_properties(Package.DkitInstalledAndADoorBuiltOnIt PROPERTIES TIMEOUT 300)
endif()
