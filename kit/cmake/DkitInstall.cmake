# The kit as another door's author gets it: libdkit.a with its header, a CMake package
# (find_package(dkit 2.24) -> dkit::dkit), a pkg-config file, dkit(3) and the example door, in
# the install component DKIT_INSTALL_COMPONENT (Fenwold's make package turns it into the
# libdkit-dev package). Included from kit/CMakeLists.txt after the targets.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(component COMPONENT ${DKIT_INSTALL_COMPONENT})
# The kit's documents and example, under the Debian package's name in any prefix.
set(DKIT_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/libdkit-dev
    CACHE STRING "Where the kit's documents and example door are installed")

# Static only: see the README's "DKIT, the door kit". The library, dkit.pc and the CMake
# package go to the multiarch directory (lib/x86_64-linux-gnu) under any prefix, where Debian's
# compilers, pkg-config (cross-compiling too) and CMake look.
set(DKIT_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND DKIT_INSTALL_LIBDIR STREQUAL "lib")
  set(DKIT_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
# The platform layer's objects are inside libdkit.a: a door links that one library.
target_include_directories(dkit INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS dkit EXPORT dkit-targets ARCHIVE DESTINATION ${DKIT_INSTALL_LIBDIR} ${component})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/dkit/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dkit ${component} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/dkit/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dkit ${component})

# The CMake package: relocatable, as CMake's packages are.
set(DKIT_CMAKE_DIR ${DKIT_INSTALL_LIBDIR}/cmake/dkit)
install(EXPORT dkit-targets NAMESPACE dkit:: FILE dkitTargets.cmake DESTINATION ${DKIT_CMAKE_DIR}
        ${component})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/dkitConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/dkitConfig.cmake
                              INSTALL_DESTINATION ${DKIT_CMAKE_DIR})
# A newer minor version serves a door built for an older one; a new major version does not.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/dkitConfigVersion.cmake
                                 VERSION ${DKIT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/dkitConfig.cmake
              ${PROJECT_BINARY_DIR}/package/dkitConfigVersion.cmake
        DESTINATION ${DKIT_CMAKE_DIR} ${component})

# dkit.pc names the prefix the kit is installed under, which cmake --install --prefix and
# CPack choose only at install time: it is written then, straight to its place (never into the
# build tree, where a package and an install running at once would share it).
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
set(DKIT_PC_LIBS -ldkit)
set(prefix "@prefix@") # filled in at install time
configure_file(${CMAKE_CURRENT_LIST_DIR}/dkit.pc.in ${PROJECT_BINARY_DIR}/package/dkit.pc.in @ONLY)
unset(prefix)
if(IS_ABSOLUTE "${DKIT_INSTALL_LIBDIR}")
  set(pc_dir "${DKIT_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_dir "\${CMAKE_INSTALL_PREFIX}/${DKIT_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
set(pc \"\$ENV{DESTDIR}${pc_dir}/dkit.pc\")
message(STATUS \"Installing: \${pc}\")
configure_file(\"${PROJECT_BINARY_DIR}/package/dkit.pc.in\" \"\${pc}\" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")"
        ${component})

# dkit(3) with the kit's version filled in, compressed without a time stamp in the gzip header,
# as Debian's policy asks; man reads it so in any prefix.
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${DKIT_TREE}/man/dkit.3 ${PROJECT_BINARY_DIR}/man/dkit.3 @ONLY)
set(compressed ${PROJECT_BINARY_DIR}/man/dkit.3.gz)
add_custom_command(OUTPUT ${compressed}
                   COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_BINARY_DIR}/man/dkit.3 > ${compressed}
                   DEPENDS ${PROJECT_BINARY_DIR}/man/dkit.3 VERBATIM)
add_custom_target(dkit-manual ALL DEPENDS ${compressed})
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 ${component})

# The example door, as its author's sources: dkit(3)'s EXAMPLES section builds it from here.
install(FILES ${DKIT_TREE}/examples/whoshere/CMakeLists.txt ${DKIT_TREE}/examples/whoshere/README.md
              ${DKIT_TREE}/examples/whoshere/whoshere.cpp
        DESTINATION ${DKIT_INSTALL_DOCDIR}/examples/whoshere ${component})
