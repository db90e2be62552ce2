# dockhand_resources(<target>): compiles the executable's own resources (the
# manifest and the icon) into <target>. The resource compiler reports no
# dependency on the files the .rc names, so they are listed here: a change to
# either rebuilds the resources.
set(DOCKHAND_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
function(dockhand_resources target)
  set(rc ${DOCKHAND_RESOURCES_DIR}/dockhand.rc)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY
               OBJECT_DEPENDS ${DOCKHAND_RESOURCES_DIR}/dockhand.manifest ${DOCKHAND_RESOURCES_DIR}/../../../assets/icon.ico)
  # rc.exe looks for the named files on its include path.
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES ${DOCKHAND_RESOURCES_DIR})
  if(MSVC)
    # The manifest is the resource's own: the linker must not add a second one.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
