# kestrava_version_full: the version every program and package shows.
#
# A release is built from the commit tagged v<project version>, or from a
# source tree without git: it carries the plain project version. Any other
# build carries where it came from, <version>+git.<commits>.<hash>: the count
# of commits grows with every commit on main, so Debian and the installer see
# a newer build as newer and replace an installed one. Worked out when CMake
# configures, and again after each commit or checkout; -DKESTRAVA_VERSION=...
# sets it by hand.
set(kestrava_version_full ${PROJECT_VERSION})
set(kestrava_version_commits 0)  # the fourth number of a Windows file version
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --exact-match --match v${PROJECT_VERSION}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE not_release
                  OUTPUT_QUIET ERROR_QUIET)
  if(not_release)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commits
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=9 HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE hash
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_dir
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
    if(commits MATCHES "^[0-9]+$" AND hash MATCHES "^[0-9a-f]+$")
      set(kestrava_version_full ${PROJECT_VERSION}+git.${commits}.${hash})
      if(commits LESS 65536)
        set(kestrava_version_commits ${commits})
      endif()
    endif()
  endif()
endif()
if(KESTRAVA_VERSION)
  set(kestrava_version_full ${KESTRAVA_VERSION})
endif()
