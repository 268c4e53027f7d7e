# Writes the manual pages PAGES/*.1 compressed as Debian ships them, with
# gzip -9n (no file name or time stamp inside), to OUT/*.1.gz:
#   cmake -DPAGES=<dir> -DOUT=<dir> -P compress_pages.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(GLOB pages ${PAGES}/*.1)
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${PAGES}")
endif()
file(COPY ${pages} DESTINATION ${OUT})
file(GLOB copies ${OUT}/*.1)
execute_process(COMMAND gzip -9n ${copies} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip -9n failed (${status})")
endif()
