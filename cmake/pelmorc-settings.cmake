# pelmo_sets_something(<file> <result>): whether a startup file has a line that is neither
# empty nor a comment, i.e. whether anyone has set something in it.
function(pelmo_sets_something file result)
  file(STRINGS "${file}" lines)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()
