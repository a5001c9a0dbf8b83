# dnsresolver_warnings(target): the project's warning set, PRIVATE so that it
# never leaks into a consumer's build.
function(dnsresolver_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(DNSRESOLVER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
