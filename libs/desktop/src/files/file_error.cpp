/*
 * Turns failures of file transfers into Turkish text, and errno values into the smaller set of
 * error kinds. A system call failure passes through io_error_kind first, and file_error_text then
 * gives the sentence for the resulting kind.
 */
#include "ty/desktop/files/file_error.hpp"

#include <cerrno>

namespace ty::desktop::files {

std::string file_error_text(FileError error) {
  switch (error) {
    case FileError::NotFound:
      return "Bulunamadı.";
    case FileError::PermissionDenied:
      return "Erişim izni yok.";
    case FileError::Io:
      return "Okunamadı veya yazılamadı.";
    case FileError::FolderNotTransferable:
      return "Klasörler aktarılamaz; içindeki dosyaları seçin.";
    case FileError::NotAFile:
      return "Seçilen yol bir dosya değil.";
    case FileError::EmptyFile:
      return "Boş dosya gönderilemez.";
    case FileError::FileTooLarge:
      // The limit is written out in the text, so a change of the size limit has to be repeated
      // here.
      return "Dosya çok büyük (üst sınır 4096 MB).";
    case FileError::InvalidFileName:
      return "Dosya adı geçersiz.";
    case FileError::OfferNotFound:
      return "Teklif bulunamadı.";
    case FileError::InvalidTarget:
      return "geçersiz hedef";
    case FileError::NoFreeName:
      return "Hedef dosya adı üretilemedi.";
    case FileError::LocalFolderMissing:
      return "Yerel hedef klasör bulunamadı.";
    case FileError::DestinationFolderMissing:
      return "Hedef klasör bulunamadı.";
    case FileError::StoreLocked:
      return "Transfer durumu kilitli.";
    case FileError::FrameUnwritable:
      return "Dosya mesajı oluşturulamadı.";
  }
  // Reached only by a value outside the listed cases; it reads like Io.
  return "Okunamadı veya yazılamadı.";
}

FileError io_error_kind(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    // ENOTDIR means a parent in the path is not a folder, so the target cannot exist either.
    case ENOTDIR:
      return FileError::NotFound;
    case EACCES:
    case EPERM:
      return FileError::PermissionDenied;
    // Everything else ends up here, for example ENOSPC from a full disk.
    default:
      return FileError::Io;
  }
}

}  // namespace ty::desktop::files
