// The built-in camera tables, kept as data: each camera entry is a spectral calibration under
// two EXIF light sources (17 standard light A and 21 D65 in the main table). Add an entry only
// with the calibration it comes from; a camera without one stays out, and raws of it without
// colour matrices are then read as linear sRGB. Included by cameras.cpp only.
#pragma once

#include <array>
#include <string_view>

#include "sandrel/raw/cameras.h"

namespace sandrel_raw::spectral::tables {

// Searched first, in order.
inline constexpr std::array<BuiltinCamera, 1> kMain{{
    {"Sony",
     "ILCE-7M3",
     {{0.759047, -0.22787, 0.042531, -0.502563, 1.37732, 0.491076, -0.066877, 0.150947, 0.900094}},
     {{0.482867, -0.070899, -0.024574, -0.489531, 1.16667, 0.274244, -0.123988, 0.201218,
       0.610148}},
     {{0.787201, 0.113043, 0.064052, 0.265374, 0.902211, -0.167585, 0.052744, -0.364541, 1.1369}},
     {{0.840001, 0.174345, -0.05005, 0.340881, 0.981246, -0.322127, 0.039232, -0.209817, 0.995689}},
     17,
     21},
}};

// Searched after every other list.
inline constexpr std::array<BuiltinCamera, 1> kSecond{{
    {"Canon",
     "EOS D60",
     {{0.950961, -0.345297, 0.112165, -0.545579, 1.400621, 0.558365, -0.123107, 0.222004,
       1.026236}},
     {{0.609694, -0.127035, -0.045387, -0.461201, 1.16644, 0.337283, -0.115992, 0.229363,
       0.791647}},
     {{0.763921, 0.183562, 0.016813, 0.268545, 0.944022, -0.212567, 0.100742, -0.431647, 1.15601}},
     {{0.757277, 0.190573, 0.016446, 0.291782, 1.009128, -0.300909, 0.026419, -0.264451, 1.063137}},
     17,
     23},
}};

struct Alias {
  std::string_view make;
  std::string_view alias;
  std::string_view canonical;  // a model of the main table, compared byte for byte
};

inline constexpr std::array<Alias, 24> kAliases{{
    {"Canon", "EOS 400D", "Digital Rebel XTi"},
    {"Canon", "Kiss Digital X", "Digital Rebel XTi"},
    {"Canon", "EOS Rebel SL1", "EOS 100D"},
    {"Canon", "Kiss X7", "EOS 100D"},
    {"Canon", "EOS Rebel SL2", "EOS 200D"},
    {"Canon", "Kiss X9", "EOS 200D"},
    {"Canon", "EOS 250D", "EOS 200D II"},
    {"Canon", "EOS Rebel SL3", "EOS 200D II"},
    {"Canon", "Kiss X10", "EOS 200D II"},
    {"Canon", "EOS Rebel T3i", "EOS 600D"},
    {"Canon", "Kiss X5", "EOS 600D"},
    {"Canon", "EOS R5 Mark II", "EOS R5m2"},
    {"Canon", "EOS R6 Mark II", "EOS R6m2"},
    {"Canon", "EOS 5DS R", "EOS 5DS"},
    {"Canon", "EOS 6D Mark II", "EOS RP"},
    {"Canon", "EOS R5 C", "EOS R5"},
    {"Canon", "EOS R50", "EOS R10"},
    {"Canon", "EOS R8", "EOS R6m2"},
    {"Nikon", "D800", "D800E"},
    {"Nikon", "Z 6_2", "Z f"},
    {"Sony", "ILCE-7RM5", "ILCE-7RM4"},
    {"Sony", "ILCE-7RM4A", "ILCE-7RM4"},
    {"Sony", "ILCE-7RM3A", "ILCE-7RM3"},
    {"Fujifilm", "GFX100S", "GFX 100"},
}};

// Walked after kAliases.
inline constexpr std::array<Alias, 9> kFujifilmAliases{{
    {"Fujifilm", "X-T30", "X-T3"},
    {"Fujifilm", "X-T30 II", "X-T3"},
    {"Fujifilm", "X-Pro3", "X-T3"},
    {"Fujifilm", "X100V", "X-T3"},
    {"Fujifilm", "X-E4", "X-T3"},
    {"Fujifilm", "X-M5", "X-T3"},
    {"Fujifilm", "X-S10", "X-T4"},
    {"Fujifilm", "X-S20", "X-T4"},
    {"Fujifilm", "GFX100S II", "GFX 100"},
}};

struct QuirkCamera {
  std::string_view make;
  std::string_view model;
};

inline constexpr std::array<QuirkCamera, 7> kQuirkCameras{{
    {"SONY", "DSC-RX10"},
    {"SONY", "ILCA-77M2"},
    {"SONY", "ILCA-99M2"},
    {"SONY", "ILCE-3500"},
    {"SONY", "ILCE-7S"},
    {"SONY", "SLT-A33"},
    {"CANON", "PowerShot G1 X Mark III"},
}};

// Taken when the make is absent or its first word is one of kQuirkFujifilmMakes.
inline constexpr std::array<std::string_view, 2> kQuirkFujifilmMakes{"FUJIFILM", "DXO"};
inline constexpr std::array<std::string_view, 6> kQuirkFujifilmModels{"X-T20", "X-T2", "X-Pro2",
                                                                      "X-E3",  "X-H1", "X100F"};

inline constexpr ModelWbPresets kNikonZ5_2{"NIKON",
                                           "Z5_2",
                                           {{{3000.0f, 1.138671875f, 2.083984375f},
                                             {5210.0f, 1.7265625f, 1.3359375f},
                                             {5500.0f, 1.771484375f, 1.28125f},
                                             {5990.0f, 1.83984375f, 1.212890625f},
                                             {8000.0f, 2.09765625f, 1.08984375f}}}};

}  // namespace sandrel_raw::spectral::tables
