# Copies the native resources into OUT and writes Bubblewrap's digest manifest
# ("<sha256>  bwrap", as sha256sum prints it). The helper ships without its debug
# information (every runtime copies it into memory) but keeps its symbol table.
# DIGESTS names the source that compiles the digests of the staged helper and Bubblewrap
# into the backend: a runtime runs only those very files, whatever lies beside them.
file(MAKE_DIRECTORY ${OUT})
if(STRIP)
  execute_process(COMMAND ${STRIP} --strip-debug -o ${OUT}/burrowkit-linux-helper.tmp ${HELPER}
                  RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "could not strip ${HELPER}")
  endif()
else()
  file(COPY_FILE ${HELPER} ${OUT}/burrowkit-linux-helper.tmp)
endif()
file(COPY_FILE ${OUT}/burrowkit-linux-helper.tmp ${OUT}/burrowkit-linux-helper ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/burrowkit-linux-helper.tmp)
file(COPY_FILE ${BWRAP} ${OUT}/bwrap ONLY_IF_DIFFERENT)
file(CHMOD ${OUT}/burrowkit-linux-helper ${OUT}/bwrap
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                 WORLD_READ WORLD_EXECUTE)
file(SHA256 ${OUT}/bwrap digest)
file(WRITE ${OUT}/bwrap.sha256.tmp "${digest}  bwrap\n")
file(COPY_FILE ${OUT}/bwrap.sha256.tmp ${OUT}/bwrap.sha256 ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}/bwrap.sha256.tmp)
file(COPY_FILE ${LICENCE} ${OUT}/bubblewrap-COPYING ONLY_IF_DIFFERENT)
file(SHA256 ${OUT}/burrowkit-linux-helper helper_digest)
file(WRITE ${DIGESTS}.tmp
"// Generated when the native resource directory was staged: the SHA-256 of its helper and
// Bubblewrap.
#include \"burrowkit/linux_backend/bwrap.hpp\"

namespace burrowkit::linux_backend::bwrap {

const ResourceDigests& built_resource_digests() {
  static const ResourceDigests digests{
      \"${digest}\",
      \"${helper_digest}\"};
  return digests;
}

}  // namespace burrowkit::linux_backend::bwrap
")
file(COPY_FILE ${DIGESTS}.tmp ${DIGESTS} ONLY_IF_DIFFERENT)
file(REMOVE ${DIGESTS}.tmp)
