#pragma once
// PDF 1.4 writer: a document of image pages kept in memory as objects
// (pdfobjects.h) and written, with its page tree, Info dictionary, cross-
// reference table and trailer, when it ends. Bilevel pictures are stored
// plain or with RunLength, CCITT G4, CCITT G3 two-dimensional or LZW
// coding; colour pictures plain, as JPEG (DCT) or with LZW.
//
// Failures (a paper of no size, a short write) set the progress record's
// abort flag; nothing is thrown.

#include <memory>
#include <vector>

#include "imageio/codecs/pdf/pdfobjects.h"

class TIEBitmap;
class TIOParamsVals;

// An open document.
struct TIEPDFContext {
  std::vector<TIEPDFObject*> Objects;  // every indirect object; its number is its 1-based place
  std::vector<std::unique_ptr<TIEPDFDictionaryObject>> Pages;
  std::vector<std::unique_ptr<TIEPDFStreamObject>> Images;
  std::vector<std::unique_ptr<TIEPDFStreamObject>> Contents;
  std::unique_ptr<TIEPDFDictionaryObject> Resources;  // shared by every page (object 2)
  std::unique_ptr<TIEPDFDictionaryObject> Catalog;    // object 1
};

// A new document with its catalog and resource dictionary.
std::unique_ptr<TIEPDFContext> PdfBegin();
// Adds a page showing the bitmap (ie1g and ie24RGB as they are, other
// formats through an ie24RGB copy), scaled to the paper at its top-left
// corner.
void PdfAddImage(TIEPDFContext& context, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
// Writes the whole document at the stream's position and frees the
// context; nothing for an empty one.
void PdfEnd(std::unique_ptr<TIEPDFContext>& context, TStream& stream, TIOParamsVals& params,
            TIOProgressRecord& progress);
// Begin, one page, end.
void WritePdf(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIOProgressRecord& progress);
