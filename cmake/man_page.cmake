# Run at install time (install.cmake): writes DISC_MAN_SOURCE, the man
# page, as DISC_MAN_OUTPUT with each @DISC_MAN_<DIR>@ replaced by that
# installed directory (DISC_MAN_DIRS: DIR=its GNUInstallDirs value, under
# CMAKE_INSTALL_PREFIX unless absolute), its hyphens written as roff's
# \-, then compresses it as man reads it: gzip -9n, without a name or a
# time stamp, so that every build gives the same bytes.
foreach(pair ${DISC_MAN_DIRS})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 dir)
  list(GET pair 1 path)
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  string(REPLACE "-" "\\-" DISC_MAN_${dir} "${path}")
endforeach()
configure_file("${DISC_MAN_SOURCE}" "${DISC_MAN_OUTPUT}" @ONLY)
execute_process(COMMAND "${DISC_GZIP}" -9nf "${DISC_MAN_OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot compress ${DISC_MAN_OUTPUT}")
endif()
