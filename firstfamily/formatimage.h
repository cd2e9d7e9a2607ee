#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

// The first family's FAT image builder. Detection only builds and releases
// it; the builder itself joins it with the first-family disk writing.
class CFormatImage {
 public:
  CFormatImage() = default;
  virtual ~CFormatImage();
  CFormatImage(const CFormatImage&) = delete;
  CFormatImage& operator=(const CFormatImage&) = delete;

  // Frees the image, when there is one, and clears the layout of the last build.
  void Release();
  uint32_t GetImageSectors() const { return imageSectors; }
  uint8_t* GetImageBuffer() { return image.get(); }

 private:
  struct FreeImage {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  // Layout of the last build.
  std::unique_ptr<uint8_t, FreeImage> image;
  uint32_t imageSectors = 0;
  uint32_t mbrMode = 0;
  uint32_t fsType = 0;
};
