# Installing, GNU-style: the module in LIBDIR/disc, its header, disc-host
# and its man page (the installed paths filled in), the README and docs/,
# the copyright file, the changelog, the sample (a list and its data
# files) and the batch script in the doc directory, the batch script also
# in DATADIR/disc, and what a host's build needs to find the header and
# the module (pkg-config and a CMake package).  `make package` turns the
# same into a .deb.
include(CMakePackageConfigHelpers)

set(DISC_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/disc)  # where the module goes
set(DISC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/disc)

install(TARGETS disc LIBRARY DESTINATION ${DISC_MODULE_DIR})
install(TARGETS disc-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/disc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES README.md cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)  # the README links to them

# The changelog and the man page are installed compressed, as man reads
# them and Debian's policy asks: gzip -9n, without a name or a time stamp,
# so that every build gives the same bytes.
find_program(DISC_GZIP gzip)
if(NOT DISC_GZIP)
  message(FATAL_ERROR "gzip is needed to compress the man page")
endif()
set(DISC_COMPRESSED_DIR ${PROJECT_BINARY_DIR}/compressed)
set(DISC_COMPRESSED "")
foreach(file cmake/debian/changelog)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${DISC_COMPRESSED_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${DISC_COMPRESSED_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${DISC_COMPRESSED_DIR}/${name}
    COMMAND ${DISC_GZIP} -9nf ${DISC_COMPRESSED_DIR}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${file}
    VERBATIM)
  list(APPEND DISC_COMPRESSED ${DISC_COMPRESSED_DIR}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${DISC_COMPRESSED})
install(FILES ${DISC_COMPRESSED_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The man page names the installed module, batch script and README: its
# @DISC_MAN_...@ are filled in at install time, so that they hold the
# prefix actually installed to (as disc.pc below); then it is compressed.
install(CODE "
  set(DISC_MAN_SOURCE \"${PROJECT_SOURCE_DIR}/tools/disc-host.1\")
  set(DISC_MAN_OUTPUT \"${DISC_COMPRESSED_DIR}/man/disc-host.1\")
  set(DISC_MAN_DIRS \"LIBDIR=${CMAKE_INSTALL_LIBDIR};DATADIR=${CMAKE_INSTALL_DATADIR};DOCDIR=${CMAKE_INSTALL_DOCDIR}\")
  set(DISC_GZIP \"${DISC_GZIP}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/man_page.cmake\")
")
install(FILES ${DISC_COMPRESSED_DIR}/man/disc-host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY ${PROJECT_BINARY_DIR}/sample/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/sample)
# The batch script where a user looks for a program's data, and among the
# documents' examples as before.
install(PROGRAMS examples/disc-parts.sbatch DESTINATION ${CMAKE_INSTALL_DATADIR}/disc)
install(PROGRAMS examples/disc-parts.sbatch DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# pkg-config: disc.pc names the installed header's directory and, as the
# variable `module`, the installed module's full path.  It is written at
# install time, so that it holds the prefix actually installed to (also
# with `cmake --install --prefix`).  Here every @VAR@ but @prefix@ is set.
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(DISC_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(DISC_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(prefix "@prefix@")
configure_file(cmake/disc.pc.in ${PROJECT_BINARY_DIR}/disc.pc.in @ONLY)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/disc.pc.in\" \"${PROJECT_BINARY_DIR}/disc.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/disc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: find_package(disc CONFIG) gives the imported target
# disc::headers and disc_MODULE, the installed module's full path.
install(TARGETS disc_headers EXPORT discTargets)
install(EXPORT discTargets NAMESPACE disc:: DESTINATION ${DISC_CMAKE_DIR})
configure_package_config_file(cmake/discConfig.cmake.in ${PROJECT_BINARY_DIR}/discConfig.cmake
  INSTALL_DESTINATION ${DISC_CMAKE_DIR}
  PATH_VARS DISC_MODULE_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/discConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/discConfig.cmake ${PROJECT_BINARY_DIR}/discConfigVersion.cmake
  DESTINATION ${DISC_CMAKE_DIR})

# The Debian package, disc_<version>_<arch>.deb.  Its Depends come from the
# libraries that the module and disc-host really load (dpkg-shlibdeps).
# Installed through DESTDIR, so that disc.pc holds the package's prefix and
# not the staging directory's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME disc)
set(CPACK_PACKAGE_CONTACT "disc maintainers <maintainers@disc.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "block-source module for sort hosts, with its host program")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libdisc.so is loaded by a sort host at run time and delivers the files
that a list, disc.info, names as a stream of fixed-size blocks; gzip files
are delivered decompressed, and zstd, xz, bzip2 and lz4 files when asked.  disc-host drives it as a sort host does, to
try a list, report what each entry gives, measure its speed and split it
for a batch farm.  With the header, a pkg-config file and a CMake package
for building hosts.")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
include(CPack)
