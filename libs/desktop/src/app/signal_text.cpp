/*
 * Maps a signalling error to the Turkish sentence for it.
 */
#include "ty/desktop/app/signal_text.hpp"

namespace ty::desktop::app {

// The returned views point to string literals, so they stay valid for the whole run and need no
// copy.
std::string_view signal_error_text(session::SignalError error) {
  using session::SignalError;
  switch (error) {
    case SignalError::NotFound:
      return "Cihaz bulunamadı.";
    case SignalError::Offline:
      return "Cihaz çevrimdışı.";
    case SignalError::Busy:
      return "Cihazda bekleyen bir istek var.";
    case SignalError::Unreachable:
      return "Sunucuya ulaşılamadı.";
    case SignalError::Rejected:
      return "Bağlantı isteği reddedildi.";
    case SignalError::Expired:
      return "Oturumun süresi doldu.";
    case SignalError::Forbidden:
      return "Bu cihaza bağlanma yetkiniz yok. Yöneticinizden bu cihazın müşterisine erişim "
             "isteyin.";
    case SignalError::AuthRequired:
      return "Oturum geçersiz veya yetkiniz yok.";
    case SignalError::BadCredentials:
      return "Operatör kullanıcı adı veya parolası hatalı.";
    case SignalError::RateLimited:
      return "Çok fazla başarısız deneme. Birkaç dakika bekleyip operatör bilgilerini kontrol "
             "ederek tekrar deneyin.";
  }
  // Reached only by a value outside the enumerators, which gets the same text as Unreachable. With
  // no default case in the switch, compilers can warn when a new enumerator has no text.
  return "Sunucuya ulaşılamadı.";
}

}  // namespace ty::desktop::app
