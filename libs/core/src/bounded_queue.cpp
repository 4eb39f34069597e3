/*
 * Gives each queue error a short fixed English text; the returned view refers to a string literal,
 * so it stays valid without a copy.
 */
#include "ty/core/bounded_queue.hpp"

namespace ty::core {

std::string_view queue_error_text(QueueError error) {
  switch (error) {
    case QueueError::Full:
      return "queue full";
    case QueueError::Empty:
      return "queue empty";
    case QueueError::Timeout:
      return "timed out";
    case QueueError::SenderGone:
      return "sender gone";
    case QueueError::ReceiverGone:
      return "receiver gone";
  }
  return "queue error";
}

}  // namespace ty::core
