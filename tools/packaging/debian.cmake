# The Debian package, made by CPack's DEB generator: `cpack -G DEB` in the
# build directory, after the build. It installs under /usr the two programs,
# the compressed manual pages, the completion scripts where Debian's
# bash-completion, zsh and fish look, the copyright file and a changelog.
# Depends: comes from dpkg-shlibdeps (dpkg-dev) over the programs.

file(STRINGS ${CMAKE_SOURCE_DIR}/src/util/build_info.h version_line REGEX "kProgramVersion = ")
if(NOT version_line MATCHES "\"([^\"]+)\"")
  message(FATAL_ERROR "no kProgramVersion in src/util/build_info.h")
endif()
set(QUARRIX_VERSION ${CMAKE_MATCH_1})
set(QUARRIX_PACKAGE_MAINTAINER "quarrix_ctl developers <quarrix-ctl@example.com>"
    CACHE STRING "The Maintainer field of the Debian package")

# A native package's changelog: one entry for this version, dated at
# configure time (or SOURCE_DATE_EPOCH), compressed as Debian ships it.
set(QUARRIX_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
string(TIMESTAMP QUARRIX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(MAKE_DIRECTORY ${QUARRIX_PACKAGE_DIR})
file(WRITE ${QUARRIX_PACKAGE_DIR}/changelog
     "quarrix-ctl (${QUARRIX_VERSION}) unstable; urgency=medium\n\n"
     "  * Version ${QUARRIX_VERSION} of quarrix_ctl.\n\n"
     " -- ${QUARRIX_PACKAGE_MAINTAINER}  ${QUARRIX_PACKAGE_DATE}\n")
execute_process(COMMAND gzip -9nf ${QUARRIX_PACKAGE_DIR}/changelog RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip -9n of the package changelog failed (${status})")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/tools/packaging/copyright ${QUARRIX_PACKAGE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarrix-ctl COMPONENT package_doc EXCLUDE_FROM_ALL)
# quarrix_ctl is linked statically on purpose (it starts in half the page
# faults); lintian is told so.
install(FILES ${CMAKE_SOURCE_DIR}/tools/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quarrix-ctl COMPONENT package_doc EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarrix-ctl)
set(CPACK_PACKAGE_VERSION ${QUARRIX_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUARRIX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manage storage on a Quarrix server")
set(CPACK_PACKAGE_DESCRIPTION
    "quarrix_ctl manages a Quarrix storage server from the command line: ZFS\n\
datasets and volumes, snapshots, NFS shares, iSCSI targets and extents,\n\
services and one-time replication. It also logs this host's iSCSI initiator\n\
in and out of the server's targets.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package holding the components that a Debian system wants.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL programs completion package_pages package_zsh package_doc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The iSCSI share commands drive open-iscsi's iscsiadm.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "open-iscsi")
include(CPack)
