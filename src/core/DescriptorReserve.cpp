#include "core/DescriptorReserve.h"

#include "core/Dispatcher.h"

namespace dorvale {

std::size_t DescriptorReserve::spare(std::size_t alsoHeld) {
  if (!m_budget) {
    m_budget = DescriptorBudget::measure(m_loop.descriptorsHeld(), m_loops);
  }
  return m_budget->spare(m_loop.descriptorsHeld() + alsoHeld);
}

std::size_t DescriptorReserve::overBudget() {
  spare();  // measures the budget at the first question
  return m_budget->excess(m_loop.descriptorsHeld());
}

}  // namespace dorvale
