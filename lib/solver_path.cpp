/*
 * Hands the caller a raw owning pointer to the record, to be given back once to
 * vesk_planes_destroy.
 */
#include "solver_path.h"

#include <memory>

#include "cutting_plane_loop.h"

vesk_planes* vesk_planes_create(std::uint32_t BufSize) {
  auto planes = std::make_unique<vesk_planes>(BufSize);
  // If the QP's allocation failed, planes still owns the record and frees it on return.
  return planes->qp.allocated() ? planes.release() : nullptr;
}

void vesk_planes_destroy(vesk_planes* planes) { const std::unique_ptr<vesk_planes> owned(planes); }

std::uint32_t vesk_planes_count(const vesk_planes* planes) { return planes->count; }

std::uint32_t vesk_planes_iterations(const vesk_planes* planes) { return planes->iterations; }
