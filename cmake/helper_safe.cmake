# Some targets must stay free of some third-party libraries, directly or through anything
# they link:
#  - what the static helper program links: it runs inside the sandbox's own view, with no
#    loader and none of the host's shared libraries, and must stay small, so no ICU or
#    Boost;
#  - the launch plans: hosts and tools that only plan and approve link them without the
#    gateway, so no Boost or c-ares.
#
#   burrowkit_check_link_free(NAME <name> FORBID <library>... TARGETS <target>...)
#     <library> is ICU, Boost or c-ares. Fails the configuration when a named target
#     (those not defined yet are skipped) links a forbidden library anywhere in its link
#     closure, naming the chain that does. Also registers the CTest test <name>.symbols,
#     which looks for the forbidden libraries' symbols in the built archives of that
#     closure, so a header-only use that no link names is caught too.
#   burrowkit_check_helper_safe(<target>...)
#     The helper's check: NAME burrowkit_helper_safe, FORBID ICU Boost.

set(burrowkit_forbidden_link_items_ICU "^ICU::|^PkgConfig::ICU|(^|[/-])icu(uc|i18n|data|io|tu)")
set(burrowkit_forbidden_link_items_Boost "^Boost::|^PkgConfig::BOOST|(^|[/-])boost_")
set(burrowkit_forbidden_link_items_c-ares "^PkgConfig::CARES|(^|[/-])(lib)?cares([.]|$)")

# Appends to `out` every library item reached from `target`, as "<item>|<chain>".
function(_burrowkit_link_closure target chain out)
  set(seen ${${out}_seen})
  set(found ${${out}})
  get_target_property(type ${target} TYPE)
  set(items)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(linked ${target} LINK_LIBRARIES)
    if(linked)
      list(APPEND items ${linked})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND items ${interface})
  endif()
  foreach(item IN LISTS items)
    # $<LINK_ONLY:x> is how a static library passes on its private dependencies.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "::@.*$" "" item "${item}")
    if(item STREQUAL "" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    list(APPEND found "${item}|${chain} -> ${item}")
    if(TARGET ${item})
      set(${out} ${found})
      set(${out}_seen ${seen})
      _burrowkit_link_closure(${item} "${chain} -> ${item}" ${out})
      set(found ${${out}})
      set(seen ${${out}_seen})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
  set(${out}_seen ${seen} PARENT_SCOPE)
endfunction()

function(burrowkit_check_link_free)
  cmake_parse_arguments(ARG "" "NAME" "FORBID;TARGETS" ${ARGN})
  set(patterns)
  foreach(library IN LISTS ARG_FORBID)
    if(NOT DEFINED burrowkit_forbidden_link_items_${library})
      message(FATAL_ERROR "burrowkit_check_link_free: unknown library ${library}")
    endif()
    list(APPEND patterns "${burrowkit_forbidden_link_items_${library}}")
  endforeach()
  list(JOIN patterns "|" forbidden)
  list(JOIN ARG_FORBID " and " forbidden_names)

  set(archives)
  foreach(target IN LISTS ARG_TARGETS)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(closure)
    set(closure_seen)
    _burrowkit_link_closure(${target} ${target} closure)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND archives $<TARGET_FILE:${target}>)
    endif()
    foreach(entry IN LISTS closure)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 item)
      list(GET parts 1 chain)
      if(item MATCHES "${forbidden}")
        message(FATAL_ERROR "${target} must stay free of ${forbidden_names}, but links ${item}: "
                            "${chain}")
      endif()
      if(TARGET ${item})
        get_target_property(imported ${item} IMPORTED)
        get_target_property(item_type ${item} TYPE)
        if(NOT imported AND item_type STREQUAL "STATIC_LIBRARY")
          list(APPEND archives $<TARGET_FILE:${item}>)
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES archives)
  if(archives)
    # A list cannot pass through one CTest argument; the script splits the commas.
    list(JOIN ARG_FORBID "," forbid_arg)
    add_test(NAME ${ARG_NAME}.symbols
             COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DARCHIVES=${archives}"
                     -DFORBID=${forbid_arg}
                     -P ${CMAKE_SOURCE_DIR}/cmake/check_helper_symbols.cmake)
  endif()
endfunction()

function(burrowkit_check_helper_safe)
  burrowkit_check_link_free(NAME burrowkit_helper_safe FORBID ICU Boost TARGETS ${ARGN})
endfunction()
