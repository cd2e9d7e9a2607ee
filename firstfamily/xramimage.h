#pragma once

// The first family's code-file loader. It holds no data; the loading itself
// joins it with the first-family configuration image.
class CXRAMImage {
 public:
  CXRAMImage() = default;
  virtual ~CXRAMImage();
};
