# Makes the static archive one object whose only global definitions are the
# rivl_ functions and the names in the rivlet namespace: the archive's
# objects are linked into one (ld -r, which keeps one copy of each template
# instance), every other definition (the standard library's templates the
# code instantiates) is made local to it, and the section groups are
# dissolved, so that a program's own copies of those templates neither
# collide with ours nor replace them. The names of the rivlet namespace are
# weak: a program of this tree that also links the rooms this object carries
# (the JPEG code, the platform's table) takes one copy of that same code.
# cmake -DARCHIVE=... -DLD=... -DNM=... -DOBJCOPY=... -DAR=... -P one_object.cmake
get_filename_component(dir "${ARCHIVE}" DIRECTORY)
get_filename_component(name "${ARCHIVE}" NAME_WE)
set(object "${dir}/${name}.o")
set(kept "${dir}/${name}.kept")
set(weak "${dir}/${name}.weak")

execute_process(COMMAND "${LD}" -r -o "${object}" --whole-archive "${ARCHIVE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${LD} -r could not link ${ARCHIVE} into one object")
endif()
execute_process(COMMAND "${NM}" -g --defined-only -P "${object}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} could not read ${object}")
endif()
# A mangled name in the rivlet namespace: a nested name whose first part is
# rivlet, or one of the special names (vtable, typeinfo, guard, thunk, a
# function's local static) of such a name.
set(ours "^(rivl_[a-z0-9_]*|_Z(T[VIST]|GV|Th[0-9n]+_|Tv[0-9n]+_[0-9n]+_)?Z?N[rVKRO]*6rivlet[^ ]*) ")
string(REPLACE "\n" ";" lines "${symbols}")
set(keep "")
set(weaken "")
foreach(line IN LISTS lines)
  if(line MATCHES "${ours}")
    set(symbol "${CMAKE_MATCH_1}")
    string(APPEND keep "${symbol}\n")
    if(NOT symbol MATCHES "^rivl_")
      string(APPEND weaken "${symbol}\n")
    endif()
  endif()
endforeach()
file(WRITE "${kept}" "${keep}")
file(WRITE "${weak}" "${weaken}")
execute_process(COMMAND "${OBJCOPY}" "--keep-global-symbols=${kept}" "--weaken-symbols=${weak}"
  --remove-section=.group "${object}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJCOPY} could not make the names of ${object} local")
endif()
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND "${AR}" rcs "${ARCHIVE}" "${object}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${AR} could not write ${ARCHIVE}")
endif()
file(REMOVE "${object}" "${kept}" "${weak}")
