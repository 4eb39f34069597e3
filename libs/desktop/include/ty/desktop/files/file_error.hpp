#pragma once
// Failures of the file-transfer engine, each with the Turkish text that the
// user interface shows (and that a refusal carries to the peer).
#include <cstdint>
#include <string>
#include <system_error>

namespace ty::desktop::files {

enum class FileError : std::uint8_t {
  NotFound,                  // "Bulunamadı."
  PermissionDenied,          // "Erişim izni yok."
  Io,                        // "Okunamadı veya yazılamadı."
  FolderNotTransferable,     // "Klasörler aktarılamaz; içindeki dosyaları seçin."
  NotAFile,                  // "Seçilen yol bir dosya değil."
  EmptyFile,                 // "Boş dosya gönderilemez."
  FileTooLarge,              // "Dosya çok büyük (üst sınır 4096 MB)."
  InvalidFileName,           // "Dosya adı geçersiz."
  OfferNotFound,             // "Teklif bulunamadı."
  InvalidTarget,             // "geçersiz hedef"
  NoFreeName,                // "Hedef dosya adı üretilemedi."
  LocalFolderMissing,        // "Yerel hedef klasör bulunamadı."
  DestinationFolderMissing,  // "Hedef klasör bulunamadı."
  StoreLocked,               // "Transfer durumu kilitli."
  FrameUnwritable,           // "Dosya mesajı oluşturulamadı."
};

std::string file_error_text(FileError error);

// The three I/O texts: not found, permission denied, anything else.
FileError io_error_kind(int errno_value);
inline FileError io_error_kind(std::error_code error) {
  return error.category() == std::generic_category() || error.category() == std::system_category()
             ? io_error_kind(error.value())
             : FileError::Io;
}
inline std::string io_error_text(int errno_value) {
  return file_error_text(io_error_kind(errno_value));
}

// Texts of views that are not errors of an operation.
inline constexpr const char* kTransfersDisabledText = "Dosya transferi izni yok.";
inline constexpr const char* kDownloadRefusedText = "Dosya alınamadı.";
inline constexpr const char* kIntegrityFailedText = "Dosya bütünlüğü doğrulanamadı.";

// Largest file that can be sent: 4096 MiB.
inline constexpr std::uint64_t kMaxFileSize = 4'294'967'296ull;

}  // namespace ty::desktop::files
