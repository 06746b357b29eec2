#include "core/DescriptorReserve.h"

#include "core/Dispatcher.h"

namespace dorvale {

void DescriptorReserve::measure() {
  m_budget = DescriptorBudget::measure(m_loop.descriptorsHeld(), m_loops);
}

std::size_t DescriptorReserve::overBudget() {
  spare();  // measures the budget at the first question
  return m_budget->excess(m_loop.descriptorsHeld());
}

}  // namespace dorvale
