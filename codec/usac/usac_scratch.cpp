#include "codec/usac/usac_scratch.h"

UsacThreadScratch* usac_thread_scratch() {
  thread_local UsacThreadScratch scratch{};
  return &scratch;
}
