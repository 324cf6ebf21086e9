# The layers, lowest first: common, net, tunnel, agent, ledger, lending, app,
# page, shell / headless. Each library sees only its own headers and those of
# the libraries it links, so an include that reaches up a layer fails to
# compile instead of passing by convention.
#
# A library's include folder is made in the build tree: build/layers/<target>/
# holds one link, named as the includes spell it ("agent/tunnel"), to the
# library's folder in src/. Nothing in src/ is on any include path.

# orvane_layer(<target> <folder under src>)
#   Gives <target> its include folder, exporting src/<folder> as "<folder>/…".
function(orvane_layer target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  set(link ${root}/${folder})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
