# The arithmetic is a contract: binary32 storage with true double intermediates, the same
# bits on every target. No FMA contraction, no fast-math, no -march=native. On 32-bit x86
# the compiler's default is x87 code with excess precision, so use SSE2 there.
foreach(flag -ffast-math -march=native -Ofast)
  if(CMAKE_CXX_FLAGS MATCHES "${flag}" OR CMAKE_C_FLAGS MATCHES "${flag}")
    message(FATAL_ERROR "${flag} breaks the bit-exact arithmetic of the model")
  endif()
endforeach()

add_compile_options(-ffp-contract=off -fno-fast-math)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  add_compile_options(-msse2 -mfpmath=sse)
endif()
