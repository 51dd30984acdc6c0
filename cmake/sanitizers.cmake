# TARVO_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer; TARVO_TSAN: ThreadSanitizer.
# One or the other (they cannot share a process).
if(TARVO_SANITIZE AND TARVO_TSAN)
  message(FATAL_ERROR "TARVO_SANITIZE and TARVO_TSAN cannot be combined: build them apart")
endif()

function(tarvo_sanitize target)
  if(TARVO_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(TARVO_TSAN)
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()
