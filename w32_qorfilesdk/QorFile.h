/*
 * QorFile.h: the C interface of libvt5 for host programs.
 *
 * A host opens a VT5 file by path and receives a numbered handle
 * (QORFILEHANDLE); every function returns a QORRESULT code or, for
 * functions that count, size or index, that value. Data cross the interface
 * in the flat records below. Their layout is a binary interface: field
 * order, widths, offsets and the fixed text lengths are exact for x86-64
 * (little-endian, natural alignment, 32-bit wchar_t), and the header refuses
 * to compile where the layout would differ.
 *
 * Text fields hold zero-terminated wide strings. A text that fills its whole
 * field may arrive without a terminator; hosts bound their reads by the
 * field's length. Tag names are always terminated (see
 * Qor_FileGetCustomData).
 *
 * Every output record and array belongs to the host. Where a count or size
 * is not known beforehand, call once with null buffers to learn it, then
 * again with buffers of that size. QORMETADATA_DESC (about 517 KiB) and
 * QORMETADATA (about 537 KiB) are too large for most thread stacks: allocate
 * them on the heap, as well as QORBINARIES (64 KiB) and QORTEXTINFO (45 KiB)
 * on threads with small stacks.
 *
 * Paths are wide strings; the library converts them to UTF-8 for the file
 * system, whatever the locale (a character above U+10FFFF fails the open).
 *
 * Threads. Handles may be used from several threads, also one handle from
 * several at once: the calls on one handle take turns (each holds the
 * handle until it returns), and a close waits for the call running on the
 * handle, later calls getting the unknown-handle code. Threads that share
 * a handle therefore read one after another, no faster than one thread
 * alone and often slower; threads that read in parallel open a handle each
 * (a file may be open under several read handles at once). Calls on
 * different handles do not wait for each other, beyond a short lock on the
 * handle table.
 *
 * Memory. When memory runs short, a call that returns a result code
 * returns QOR_ERR_OUT_OF_MEMORY and never 0 with less or other data; the
 * opens and the other calls that return a handle, count or size return
 * their failure value (0; -1 from Qor_GetZStackHome); an append consumes
 * its frame index whether it fails or not.
 *
 * This header compiles as C99 and as C++; it includes only <stddef.h>,
 * <stdint.h> and <wchar.h>.
 */
#ifndef QORFILE_H_INCLUDED
#define QORFILE_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

/* Exported functions are marked with this. */
#if defined(__GNUC__)
#define QOR_API __attribute__((visibility("default")))
#else
#define QOR_API
#endif

/* A file handle number; 0 is never a valid handle. */
typedef int QORFILEHANDLE;

/* A result code: 0 success, a negative value failure. Each function below
 * names the codes it returns. An unknown handle, and a write handle where a
 * read handle is needed or the reverse, give QOR_ERR_NOT_FOUND, except from
 * Qor_FileGetImageData, Qor_FileGetImageRectData, Qor_SetStageAlignment and
 * Qor_FileModifyAttributes, which give QOR_ERR_FAILED,
 * Qor_GetCustomDataCount and Qor_FileGetCustomDataTag, which return 0, and
 * Qor_FileCreateModifiedFile, which makes no handle (0) from an unknown
 * source. Qor_FileClose, Qor_FileGetTextinfo, Qor_FileSetCustomDataTag and
 * Qor_SetStageAlignment take a handle of either kind.
 * Failures of the file system give the library's file codes: -1000 open,
 * -1001 close, -1002 read, -1003 write, -1004 seek, -1009 setting a file's
 * end, -1012 size, -1023 no temporary name. */
typedef int QORRESULT;

#define QOR_OK 0
#define QOR_FAIL (-1)                /* an unexpected internal failure */
#define QOR_ERR_NOT_SUPPORTED (-2)   /* operation or sample format not supported */
#define QOR_ERR_OUT_OF_MEMORY (-3)   /* memory ran short (see Memory above) */
#define QOR_ERR_INVALID_ARG (-4)     /* a required pointer is null, or an argument is out of range */
#define QOR_ERR_NO_FORMAT (-5)       /* no image format for the file name (the opens give 0 instead) */
#define QOR_ERR_FAILED (-9)          /* read, write or format error; a record or picture that does not fit;
                                        an unknown handle in the four functions named above */
#define QOR_ERR_NOT_FOUND (-13)      /* unknown handle, or a handle of the other kind (read or write);
                                        a frame, tag, event, loop or recorded value the file does not hold */
/* Codes of the library that no function of this header returns; kept so
 * that hosts that name them still compile. Too many tags for the record
 * are reported by Qor_FileGetCustomData as QOR_ERR_FAILED. */
#define QOR_ERR_INDEX (-6)
#define QOR_ERR_TRUNCATED (-8)
#define QOR_ERR_TOO_MANY (-17)
#define QOR_ERR_AMBIGUOUS (-100)

/* Fixed lengths (in wide characters) and capacities of the records. */
#define QOR_TEXT_LENGTH 256             /* names and most texts */
#define QOR_LONG_TEXT_LENGTH 4096       /* text-information items 5 and 6 */
#define QOR_TEXTINFO_COUNT 15           /* text-information items */
#define QOR_MAX_PLANES 256              /* planes of a metadata record */
#define QOR_MAX_EXPERIMENT_LEVELS 256   /* levels of an experiment record */
#define QOR_MAX_BINARIES 32             /* binary-layer descriptors */
#define QOR_MAX_CUSTOMDATA 32           /* custom-data tags */
#define QOR_CUSTOMDATA_TAG_LENGTH 32    /* a listed tag name: at most 31 characters and a terminator */
#define QOR_EVENT_MEANING_LENGTH 128
#define QOR_EVENT_DESCRIPTION_LENGTH 256

/* Experiment level types of QOREXPERIMENTLEVEL.uiType. */
#define QOR_LOOP_TIME 0
#define QOR_LOOP_XY 1
#define QOR_LOOP_Z 2
#define QOR_LOOP_OTHER 3

/* Compression of QORATTRIBUTES.uiCompression. */
#define QOR_COMPRESSION_DEFLATE 0
#define QOR_COMPRESSION_RAW 2

/* A picture in memory. The interface's picture functions allocate and free
 * the samples; a host may also describe memory of its own. 40 bytes. */
typedef struct _QORPICTURE {
    uint32_t uiWidth;       /* pixels per row */
    uint32_t uiHeight;      /* rows */
    uint32_t uiBpc;         /* bits per component: the samples' depth, each sample
                             * taking (uiBpc + 7) / 8 bytes. A write handle whose
                             * depths are 0 takes it as its significant bits and
                             * stores whole bytes: a 12-bit first picture makes a
                             * file of 16 bits in memory, 12 significant. */
    uint32_t uiComp;        /* components per pixel */
    uint32_t uiWidthBytes;  /* row stride in bytes */
    uint32_t uiPadding;
    uint64_t uiSize;        /* row stride x height */
    void* pData;            /* the samples */
} QORPICTURE;

/* Geometry and storage of a file. 44 bytes. */
typedef struct _QORATTRIBUTES {
    uint32_t uiWidth;
    uint32_t uiWidthBytes;      /* row stride in bytes */
    uint32_t uiHeight;
    uint32_t uiComp;            /* components per pixel */
    uint32_t uiBpcInMemory;     /* bits per component in memory (8 or 16) */
    uint32_t uiBpcSignificant;  /* significant bits per component, at most uiBpcInMemory */
    uint32_t uiSequenceCount;   /* frames */
    uint32_t uiTileWidth;
    uint32_t uiTileHeight;
    uint32_t uiCompression;     /* QOR_COMPRESSION_DEFLATE or QOR_COMPRESSION_RAW */
    uint32_t uiQuality;         /* compression parameter x 100 */
} QORATTRIBUTES;

/* The fifteen texts about the image, translated from their templates when
 * the file was opened. Item 5 holds by default the description of the
 * acquisition, item 6 the cameras and their settings, item 9 the
 * acquisition time, item 13 the objective; item 14 is the version of the
 * application that wrote the file. 46080 bytes. */
typedef struct _QORTEXTINFO {
    wchar_t wsItem0[QOR_TEXT_LENGTH];
    wchar_t wsItem1[QOR_TEXT_LENGTH];
    wchar_t wsItem2[QOR_TEXT_LENGTH];
    wchar_t wsItem3[QOR_TEXT_LENGTH];
    wchar_t wsItem4[QOR_TEXT_LENGTH];
    wchar_t wsItem5[QOR_LONG_TEXT_LENGTH];
    wchar_t wsItem6[QOR_LONG_TEXT_LENGTH];
    wchar_t wsItem7[QOR_TEXT_LENGTH];
    wchar_t wsItem8[QOR_TEXT_LENGTH];
    wchar_t wsItem9[QOR_TEXT_LENGTH];
    wchar_t wsItem10[QOR_TEXT_LENGTH];
    wchar_t wsItem11[QOR_TEXT_LENGTH];
    wchar_t wsItem12[QOR_TEXT_LENGTH];
    wchar_t wsItem13[QOR_TEXT_LENGTH];
    wchar_t wsItem14[QOR_TEXT_LENGTH];
} QORTEXTINFO;

/* One plane (channel) of a metadata description. 0x810 bytes. */
typedef struct _QORPICTUREPLANE_DESC {
    uint32_t uiCompCount;               /* components of the plane (1 or 3) */
    uint32_t uiColor;                   /* display colour 0x00BBGGRR */
    wchar_t wsName[QOR_TEXT_LENGTH];    /* plane name */
    wchar_t wsOCName[QOR_TEXT_LENGTH];  /* optical configuration (read only) */
    double dEmissionWavelength;         /* nm; -1.0 when unknown */
} QORPICTUREPLANE_DESC;

/* The frame-0 picture metadata of a file. 0x81468 bytes. */
typedef struct _QORMETADATA_DESC {
    double dTimeAbsolute;       /* Julian day number */
    double dAngle;
    double dCalibration;        /* micrometres per pixel; 0 when not calibrated */
    double dAspect;
    wchar_t wsObjectiveName[QOR_TEXT_LENGTH];
    double dObjectiveMag;
    double dObjectiveNA;
    double dRefractIndex1;
    double dRefractIndex2;
    double dReserved;           /* not read or written */
    double dZoom;
    double dProjectiveMag;
    uint32_t uiRepresentation;  /* plane representation */
    uint32_t uiPlaneCount;      /* at most QOR_MAX_PLANES */
    uint32_t uiCompCount;       /* components of all planes */
    uint32_t uiPadding;
    QORPICTUREPLANE_DESC sPlanes[QOR_MAX_PLANES];
} QORMETADATA_DESC;

/* One plane of the older metadata record. Wavelengths in nm; -1.0 means
 * unknown. 0x860 bytes. */
typedef struct _QORPICTUREPLANE {
    uint32_t uiCompCount;
    uint32_t uiColor;                   /* 0x00BBGGRR */
    uint64_t uiModalityMask;            /* how the plane was acquired */
    wchar_t wsName[QOR_TEXT_LENGTH];
    wchar_t wsOCName[QOR_TEXT_LENGTH];  /* optical configuration (read only) */
    double dProbeExcitationPeak;
    double dProbeExcitationStart;       /* band at half height */
    double dProbeExcitationEnd;
    double dProbeEmissionPeak;
    double dProbeEmissionStart;
    double dProbeEmissionEnd;
    double dFilterExcitationLow;        /* filter path: lowest excitation wavelength */
    double dFilterExcitationHigh;
    double dFilterEmissionLow;
    double dFilterEmissionHigh;
} QORPICTUREPLANE;

/* The older metadata record, with temperature, modalities, probes and
 * filters. No function of this header takes it (C++ hosts convert it with
 * the QorApiSupport_Metadata_ functions of KzQorConversions.h). 0x86470
 * bytes. */
typedef struct _QORMETADATA {
    double dTimeAbsolute;
    double dAngle;
    double dTemperK;            /* kelvin */
    double dCalibration;        /* micrometres per pixel; 0 when not calibrated */
    double dAspect;
    wchar_t wsObjectiveName[QOR_TEXT_LENGTH];
    double dObjectiveMag;
    double dObjectiveNA;
    double dRefractIndex1;
    double dRefractIndex2;
    double dReserved;           /* not read or written */
    double dZoom;
    double dProjectiveMag;
    uint32_t uiRepresentation;
    uint32_t uiPlaneCount;      /* at most QOR_MAX_PLANES */
    uint32_t uiCompCount;
    uint32_t uiPadding;
    QORPICTUREPLANE sPlanes[QOR_MAX_PLANES];
} QORMETADATA;

/* One loop of an experiment. 16 bytes. */
typedef struct _QOREXPERIMENTLEVEL {
    uint32_t uiType;  /* QOR_LOOP_TIME, QOR_LOOP_XY, QOR_LOOP_Z or QOR_LOOP_OTHER */
    uint32_t uiSize;  /* items of the loop */
    double dValue;    /* time loop: period in ms; Z stack: step in micrometres; else 0 */
} QOREXPERIMENTLEVEL;

/* The loops of a file's experiment, outermost first; the first loop varies
 * slowest through the frames. 4104 bytes. */
typedef struct _QOREXPERIMENT {
    uint32_t uiLevelCount;
    uint32_t uiPadding;
    QOREXPERIMENTLEVEL sLevels[QOR_MAX_EXPERIMENT_LEVELS];
} QOREXPERIMENT;

/* One binary layer stored beside the frames. 0x804 bytes. */
typedef struct _QORBINARYDESC {
    wchar_t wsName[QOR_TEXT_LENGTH];           /* layer name */
    wchar_t wsComponentName[QOR_TEXT_LENGTH];  /* the component it belongs to */
    uint32_t uiColor;                          /* 0x00BBGGRR */
} QORBINARYDESC;

/* The binary layers of a file. 65668 bytes. */
typedef struct _QORBINARIES {
    uint32_t uiCount;
    QORBINARYDESC sBinaries[QOR_MAX_BINARIES];
} QORBINARIES;

/* One custom-data tag: a name and the host's bytes. 144 bytes. */
typedef struct _QORFILECUSTOMDATA {
    wchar_t wsTag[QOR_CUSTOMDATA_TAG_LENGTH];
    void* pData;      /* the bytes; null to learn the size */
    uint32_t uiSize;  /* byte count */
} QORFILECUSTOMDATA;

/* The custom-data tags of a file. 4616 bytes. */
typedef struct _QORFILECUSTOMDATASET {
    QORFILECUSTOMDATA sData[QOR_MAX_CUSTOMDATA];
    uint32_t uiCount;
} QORFILECUSTOMDATASET;

/* One event of the acquisition. 0x610 bytes. */
typedef struct _QORUSEREVENT {
    uint32_t uiEventID;
    uint32_t uiPadding;
    double dTime;  /* ms */
    wchar_t wsMeaning[QOR_EVENT_MEANING_LENGTH];
    wchar_t wsDescription[QOR_EVENT_DESCRIPTION_LENGTH];
} QORUSEREVENT;

/* Layout checks: the records are a binary interface. */
#if defined(__cplusplus)
#define QOR_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QOR_LAYOUT_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define QOR_LAYOUT_CHECK(name, cond) typedef char qor_layout_check_##name[(cond) ? 1 : -1]
#endif
#define QOR_LAYOUT_AT(name, record, field, offset) \
    QOR_LAYOUT_CHECK(name, offsetof(record, field) == (offset))

QOR_LAYOUT_CHECK(wchar_size, sizeof(wchar_t) == 4);
QOR_LAYOUT_CHECK(pointer_size, sizeof(void*) == 8);
QOR_LAYOUT_CHECK(double_size, sizeof(double) == 8);

QOR_LAYOUT_CHECK(picture_size, sizeof(QORPICTURE) == 40);
QOR_LAYOUT_AT(picture_width, QORPICTURE, uiWidth, 0);
QOR_LAYOUT_AT(picture_height, QORPICTURE, uiHeight, 4);
QOR_LAYOUT_AT(picture_bpc, QORPICTURE, uiBpc, 8);
QOR_LAYOUT_AT(picture_comp, QORPICTURE, uiComp, 12);
QOR_LAYOUT_AT(picture_widthbytes, QORPICTURE, uiWidthBytes, 16);
QOR_LAYOUT_AT(picture_size_field, QORPICTURE, uiSize, 24);
QOR_LAYOUT_AT(picture_data, QORPICTURE, pData, 32);

QOR_LAYOUT_CHECK(attributes_size, sizeof(QORATTRIBUTES) == 44);
QOR_LAYOUT_AT(attributes_width, QORATTRIBUTES, uiWidth, 0);
QOR_LAYOUT_AT(attributes_widthbytes, QORATTRIBUTES, uiWidthBytes, 4);
QOR_LAYOUT_AT(attributes_height, QORATTRIBUTES, uiHeight, 8);
QOR_LAYOUT_AT(attributes_comp, QORATTRIBUTES, uiComp, 12);
QOR_LAYOUT_AT(attributes_bpcmem, QORATTRIBUTES, uiBpcInMemory, 16);
QOR_LAYOUT_AT(attributes_bpcsig, QORATTRIBUTES, uiBpcSignificant, 20);
QOR_LAYOUT_AT(attributes_seqcount, QORATTRIBUTES, uiSequenceCount, 24);
QOR_LAYOUT_AT(attributes_tilewidth, QORATTRIBUTES, uiTileWidth, 28);
QOR_LAYOUT_AT(attributes_tileheight, QORATTRIBUTES, uiTileHeight, 32);
QOR_LAYOUT_AT(attributes_compression, QORATTRIBUTES, uiCompression, 36);
QOR_LAYOUT_AT(attributes_quality, QORATTRIBUTES, uiQuality, 40);

QOR_LAYOUT_CHECK(textinfo_size, sizeof(QORTEXTINFO) == 46080);
QOR_LAYOUT_AT(textinfo_0, QORTEXTINFO, wsItem0, 0x0);
QOR_LAYOUT_AT(textinfo_1, QORTEXTINFO, wsItem1, 0x400);
QOR_LAYOUT_AT(textinfo_2, QORTEXTINFO, wsItem2, 0x800);
QOR_LAYOUT_AT(textinfo_3, QORTEXTINFO, wsItem3, 0xC00);
QOR_LAYOUT_AT(textinfo_4, QORTEXTINFO, wsItem4, 0x1000);
QOR_LAYOUT_AT(textinfo_5, QORTEXTINFO, wsItem5, 0x1400);
QOR_LAYOUT_AT(textinfo_6, QORTEXTINFO, wsItem6, 0x5400);
QOR_LAYOUT_AT(textinfo_7, QORTEXTINFO, wsItem7, 0x9400);
QOR_LAYOUT_AT(textinfo_8, QORTEXTINFO, wsItem8, 0x9800);
QOR_LAYOUT_AT(textinfo_9, QORTEXTINFO, wsItem9, 0x9C00);
QOR_LAYOUT_AT(textinfo_10, QORTEXTINFO, wsItem10, 0xA000);
QOR_LAYOUT_AT(textinfo_11, QORTEXTINFO, wsItem11, 0xA400);
QOR_LAYOUT_AT(textinfo_12, QORTEXTINFO, wsItem12, 0xA800);
QOR_LAYOUT_AT(textinfo_13, QORTEXTINFO, wsItem13, 0xAC00);
QOR_LAYOUT_AT(textinfo_14, QORTEXTINFO, wsItem14, 0xB000);

QOR_LAYOUT_CHECK(planedesc_size, sizeof(QORPICTUREPLANE_DESC) == 0x810);
QOR_LAYOUT_AT(planedesc_comp, QORPICTUREPLANE_DESC, uiCompCount, 0x0);
QOR_LAYOUT_AT(planedesc_color, QORPICTUREPLANE_DESC, uiColor, 0x4);
QOR_LAYOUT_AT(planedesc_name, QORPICTUREPLANE_DESC, wsName, 0x8);
QOR_LAYOUT_AT(planedesc_ocname, QORPICTUREPLANE_DESC, wsOCName, 0x408);
QOR_LAYOUT_AT(planedesc_emission, QORPICTUREPLANE_DESC, dEmissionWavelength, 0x808);

QOR_LAYOUT_CHECK(metadesc_size, sizeof(QORMETADATA_DESC) == 0x81468);
QOR_LAYOUT_AT(metadesc_time, QORMETADATA_DESC, dTimeAbsolute, 0x000);
QOR_LAYOUT_AT(metadesc_angle, QORMETADATA_DESC, dAngle, 0x008);
QOR_LAYOUT_AT(metadesc_calibration, QORMETADATA_DESC, dCalibration, 0x010);
QOR_LAYOUT_AT(metadesc_aspect, QORMETADATA_DESC, dAspect, 0x018);
QOR_LAYOUT_AT(metadesc_objective, QORMETADATA_DESC, wsObjectiveName, 0x020);
QOR_LAYOUT_AT(metadesc_objmag, QORMETADATA_DESC, dObjectiveMag, 0x420);
QOR_LAYOUT_AT(metadesc_objna, QORMETADATA_DESC, dObjectiveNA, 0x428);
QOR_LAYOUT_AT(metadesc_ri1, QORMETADATA_DESC, dRefractIndex1, 0x430);
QOR_LAYOUT_AT(metadesc_ri2, QORMETADATA_DESC, dRefractIndex2, 0x438);
QOR_LAYOUT_AT(metadesc_reserved, QORMETADATA_DESC, dReserved, 0x440);
QOR_LAYOUT_AT(metadesc_zoom, QORMETADATA_DESC, dZoom, 0x448);
QOR_LAYOUT_AT(metadesc_projmag, QORMETADATA_DESC, dProjectiveMag, 0x450);
QOR_LAYOUT_AT(metadesc_repr, QORMETADATA_DESC, uiRepresentation, 0x458);
QOR_LAYOUT_AT(metadesc_count, QORMETADATA_DESC, uiPlaneCount, 0x45C);
QOR_LAYOUT_AT(metadesc_comp, QORMETADATA_DESC, uiCompCount, 0x460);
QOR_LAYOUT_AT(metadesc_planes, QORMETADATA_DESC, sPlanes, 0x468);

QOR_LAYOUT_CHECK(plane_size, sizeof(QORPICTUREPLANE) == 0x860);
QOR_LAYOUT_AT(plane_comp, QORPICTUREPLANE, uiCompCount, 0x000);
QOR_LAYOUT_AT(plane_color, QORPICTUREPLANE, uiColor, 0x004);
QOR_LAYOUT_AT(plane_modality, QORPICTUREPLANE, uiModalityMask, 0x008);
QOR_LAYOUT_AT(plane_name, QORPICTUREPLANE, wsName, 0x010);
QOR_LAYOUT_AT(plane_ocname, QORPICTUREPLANE, wsOCName, 0x410);
QOR_LAYOUT_AT(plane_exc_peak, QORPICTUREPLANE, dProbeExcitationPeak, 0x810);
QOR_LAYOUT_AT(plane_exc_start, QORPICTUREPLANE, dProbeExcitationStart, 0x818);
QOR_LAYOUT_AT(plane_exc_end, QORPICTUREPLANE, dProbeExcitationEnd, 0x820);
QOR_LAYOUT_AT(plane_em_peak, QORPICTUREPLANE, dProbeEmissionPeak, 0x828);
QOR_LAYOUT_AT(plane_em_start, QORPICTUREPLANE, dProbeEmissionStart, 0x830);
QOR_LAYOUT_AT(plane_em_end, QORPICTUREPLANE, dProbeEmissionEnd, 0x838);
QOR_LAYOUT_AT(plane_fexc_low, QORPICTUREPLANE, dFilterExcitationLow, 0x840);
QOR_LAYOUT_AT(plane_fexc_high, QORPICTUREPLANE, dFilterExcitationHigh, 0x848);
QOR_LAYOUT_AT(plane_fem_low, QORPICTUREPLANE, dFilterEmissionLow, 0x850);
QOR_LAYOUT_AT(plane_fem_high, QORPICTUREPLANE, dFilterEmissionHigh, 0x858);

QOR_LAYOUT_CHECK(meta_size, sizeof(QORMETADATA) == 0x86470);
QOR_LAYOUT_AT(meta_time, QORMETADATA, dTimeAbsolute, 0x000);
QOR_LAYOUT_AT(meta_angle, QORMETADATA, dAngle, 0x008);
QOR_LAYOUT_AT(meta_temper, QORMETADATA, dTemperK, 0x010);
QOR_LAYOUT_AT(meta_calibration, QORMETADATA, dCalibration, 0x018);
QOR_LAYOUT_AT(meta_aspect, QORMETADATA, dAspect, 0x020);
QOR_LAYOUT_AT(meta_objective, QORMETADATA, wsObjectiveName, 0x028);
QOR_LAYOUT_AT(meta_objmag, QORMETADATA, dObjectiveMag, 0x428);
QOR_LAYOUT_AT(meta_objna, QORMETADATA, dObjectiveNA, 0x430);
QOR_LAYOUT_AT(meta_ri1, QORMETADATA, dRefractIndex1, 0x438);
QOR_LAYOUT_AT(meta_ri2, QORMETADATA, dRefractIndex2, 0x440);
QOR_LAYOUT_AT(meta_reserved, QORMETADATA, dReserved, 0x448);
QOR_LAYOUT_AT(meta_zoom, QORMETADATA, dZoom, 0x450);
QOR_LAYOUT_AT(meta_projmag, QORMETADATA, dProjectiveMag, 0x458);
QOR_LAYOUT_AT(meta_repr, QORMETADATA, uiRepresentation, 0x460);
QOR_LAYOUT_AT(meta_count, QORMETADATA, uiPlaneCount, 0x464);
QOR_LAYOUT_AT(meta_comp, QORMETADATA, uiCompCount, 0x468);
QOR_LAYOUT_AT(meta_planes, QORMETADATA, sPlanes, 0x470);

QOR_LAYOUT_CHECK(explevel_size, sizeof(QOREXPERIMENTLEVEL) == 16);
QOR_LAYOUT_AT(explevel_type, QOREXPERIMENTLEVEL, uiType, 0);
QOR_LAYOUT_AT(explevel_size_field, QOREXPERIMENTLEVEL, uiSize, 4);
QOR_LAYOUT_AT(explevel_value, QOREXPERIMENTLEVEL, dValue, 8);
QOR_LAYOUT_CHECK(experiment_size, sizeof(QOREXPERIMENT) == 8 + 16 * QOR_MAX_EXPERIMENT_LEVELS);
QOR_LAYOUT_AT(experiment_count, QOREXPERIMENT, uiLevelCount, 0);
QOR_LAYOUT_AT(experiment_levels, QOREXPERIMENT, sLevels, 8);

QOR_LAYOUT_CHECK(binarydesc_size, sizeof(QORBINARYDESC) == 0x804);
QOR_LAYOUT_AT(binarydesc_name, QORBINARYDESC, wsName, 0x000);
QOR_LAYOUT_AT(binarydesc_component, QORBINARYDESC, wsComponentName, 0x400);
QOR_LAYOUT_AT(binarydesc_color, QORBINARYDESC, uiColor, 0x800);
QOR_LAYOUT_CHECK(binaries_size, sizeof(QORBINARIES) == 4 + 0x804 * QOR_MAX_BINARIES);
QOR_LAYOUT_AT(binaries_count, QORBINARIES, uiCount, 0);
QOR_LAYOUT_AT(binaries_entries, QORBINARIES, sBinaries, 4);

QOR_LAYOUT_CHECK(customdata_size, sizeof(QORFILECUSTOMDATA) == 144);
QOR_LAYOUT_AT(customdata_tag, QORFILECUSTOMDATA, wsTag, 0);
QOR_LAYOUT_AT(customdata_data, QORFILECUSTOMDATA, pData, 128);
QOR_LAYOUT_AT(customdata_size_field, QORFILECUSTOMDATA, uiSize, 136);
QOR_LAYOUT_CHECK(customdataset_size, sizeof(QORFILECUSTOMDATASET) == 4616);
QOR_LAYOUT_AT(customdataset_entries, QORFILECUSTOMDATASET, sData, 0);
QOR_LAYOUT_AT(customdataset_count, QORFILECUSTOMDATASET, uiCount, 4608);

QOR_LAYOUT_CHECK(userevent_size, sizeof(QORUSEREVENT) == 0x610);
QOR_LAYOUT_AT(userevent_id, QORUSEREVENT, uiEventID, 0x000);
QOR_LAYOUT_AT(userevent_time, QORUSEREVENT, dTime, 0x008);
QOR_LAYOUT_AT(userevent_meaning, QORUSEREVENT, wsMeaning, 0x010);
QOR_LAYOUT_AT(userevent_description, QORUSEREVENT, wsDescription, 0x210);

#undef QOR_LAYOUT_AT
#undef QOR_LAYOUT_CHECK

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reading: open, attributes, frames, descriptions, events, close ---- */

/* Opens a file for reading; the new handle, 0 on failure (no handle number
 * is used up then). An open gives 0 for a null path or a file that is not
 * there or cannot be read, a path whose extension is not ".vt5" (capitals
 * or small letters alike), a file without the VT5 signature or of a version
 * this library does not read, a file whose attributes are missing or
 * damaged, and a file without its chunk map.
 * Only the last can be mended: a file whose writer ended before the close
 * has its chunks but no map. CKzFileChunker::CreateMissingChunkMap
 * rebuilds the map from the chunks found; the file then opens, since every
 * writer stores the attributes with the first frame (whatever route made
 * the file: Qor_FileOpenForWrite, Qor_FileCreateModifiedFile, or the
 * temporary beside a file being replaced, see the README). After the
 * rebuild the frames whose chunks were complete are counted and read, with
 * the description stored at the first frame; their times come from the
 * frame chunks: a writer stores a frame count only at its close, so the
 * count reported for such an unfinished file is the number of frames it
 * holds. A finished file (its writer's close stored the count) reports the
 * count stored: a frame below it that the file's map does not name (a map
 * that lost entries, a frame whose append failed or was skipped, frames a
 * derived file was never given) reads QOR_ERR_NOT_FOUND, which sends a host
 * that reads every frame to the repair (the README); frames the file holds
 * right after that count raise it to the frames present.
 * A path that names a FIFO, a device, a directory or anything else that is
 * not a regular file gives 0 at once (the open never waits on it), and so
 * does a file that a writer creating its path still writes in place
 * (Qor_FileOpenForWrite on a path that did not exist, until its close): it
 * does not end in a map yet, and the open looks for none further back.
 * A write-back of tags (see Qor_FileClose) only appends after the file's
 * chunk map. An open never waits for one to finish and is never refused
 * because of one, however often write-backs come back, but where damage
 * that was there before it hides the newest map from the search (below):
 * from when its own
 * open accepted the file until its new map is written (or the file is cut
 * back after a failure), a write-back holds a lock byte of its own beside
 * its turn, and while one does, what follows the newest map on the file's
 * chain that reads whole (its end mark whole and naming its own place) is
 * its work in progress: the open takes that map, the file as it was
 * before the write-back (or as it became, where the write-back's map is
 * already whole). That map is found by the one search that reads a file
 * no write-back holds (below): past a chunk whose header is damaged where
 * a whole map after it names that chunk, or where that chunk, which no
 * map names, shows its own extent (an older map whose magic, name or
 * name length is damaged, or whose first bytes or block are zeroed, its
 * own copy of the trailer whole at the end of its last block; a chunk of
 * one block, its block zeroed), never a map the chain met before such a
 * chunk; the open shows that state or gives 0, never an older one. It
 * gives 0 while the write-back holds the file, though the same file opens
 * alone (it ends in its map), only where a whole map lies past a damaged
 * chunk that no whole map after it names and that shows no extent of its
 * own (a superseded copy no map names any more, such as the
 * acquisition's first attributes, its header damaged; a chunk of more
 * than one block whose header's block was zeroed, with the map that
 * named it damaged too; an older map whose header gives it another data
 * length, or whose last 40 bytes were damaged as well as its header):
 * the search cannot show that
 * the chain leads to that map, and once such a write-back is cut short
 * the file alone gives 0 too (and a write-back -9) until the repair. A
 * damaged first map (the acquisition's),
 * its header's magic, name or lengths, its first 16 bytes or its block
 * zeroed, is not such damage: the open beside a write-back shows the
 * newest state. An open that
 * finds the file let go meanwhile looks again and meets the new map; it
 * keeps looking while write-backs hold the file and write to it, for 10
 * seconds at most, and never waits for damage that was there before the
 * write-back: a look refused while the write-back wrote nothing counts
 * as one of three. A file that does not end in its map
 * and that no write-back holds (one cut short by a kill or a power loss,
 * or a write-back that began to append while the open looked, which the
 * open then meets holding the file) is read through an older map only
 * where every byte after that map is what a write of this library cut
 * short leaves, which is one rule for the open, the write-back and the
 * repair alike:
 *  - chunks on the file's chain (each chunk's header leads to the next,
 *    from the start of the file), whole, each header laid out as its
 *    writer lays it out and within the file;
 *  - then at most the chunk the writer was putting down: one still under
 *    the unfinished mark (any chunk of more than one block; a map of one
 *    block goes down in one write and never carries it), or its new map
 *    torn before its end: its entries or its end mark (the map signature
 *    and the map's own offset) cut off at any byte, zeros after;
 *  - then zeros to the end of the file (the writer grows the file ahead of
 *    what it writes, so a whole chunk never ends the file).
 * Anything else after that map (a map whose mark, or whose last 40 bytes,
 * was written; a mark or header with other bytes; a header claiming past
 * the end of the file, as in a copy cut short; bytes that are neither a
 * chunk nor zeros, however far after the map) is a later state that does
 * not read: the open gives 0 rather than show the older state, a
 * write-back into such a file gives -9 (see Qor_FileClose), and the repair
 * described above keeps every byte of it and tells it. The newest map is
 * judged so wherever the open finds it, at the end of the file or further
 * back: its entries and its mark are the file's state, whatever the zeros
 * after the mark and the map's last 40 bytes (the file's last 40 bytes,
 * for the map that ends it) say, damaged or not, and also where the file
 * was cut anywhere after the mark (a write-back then appends after the
 * whole map chunk); a frame or tag whose entry in it was damaged reads a
 * code. A frame or tag is served only where its chunk's header agrees
 * with its map entry (the name, a name field laid out as its writer lays
 * it out, the data length): else the frame reads -9 and the tag reads as
 * one whose bytes do not read (no bytes), never with other bytes. Maps
 * are looked for on the chain only, reading the chunks' headers, the
 * zeros after them and the maps judged: a map inside a chunk's data (a tag
 * may hold a whole VT5 file) is never taken. A chunk whose header is
 * damaged (its magic, name or lengths, or its first bytes or its block
 * zeroed), where a whole map after it names that place and the chain
 * leads to that map as its entries tell, is a damaged chunk of the extent
 * that map gives; one that no map names (an older map, a superseded copy)
 * has the extent it shows itself, as above: the chain goes on from that
 * map. A block of zeros where a header goes, with bytes after it, is
 * what a power loss leaves of a write since the last sync only where no
 * such map follows it: a whole map the chain leads to past it was
 * written after that block was synced. A refused open of a file no
 * write-back holds reads the rest of the file once; it looks again only
 * where the file changed meanwhile, three times at most. A write-back finds the file the same way and
 * first takes away what a write-back cut short left after that map (not a
 * torn map that ends the file exactly, which no growing writer leaves:
 * -9), and syncs that cut before it appends: a power loss never keeps its
 * new tags among what the cut took away. From its bytes alone, a copy in
 * progress that set the file's length first (its end still zeros) looks
 * like such leftovers: do not write tags back into a file that another
 * program is still writing.
 * Nor is an open
 * refused because a writer replaced the file at the path: it reads the
 * file the path names when it opens it, whole. */
QOR_API QORFILEHANDLE Qor_FileOpenForRead(const wchar_t* path);
/* Closes a read or write handle; from then on its number is unknown,
 * whatever the result. 0; QOR_ERR_NOT_FOUND for an unknown handle.
 *
 * Read handles. A read handle whose tags were set (Qor_FileSetCustomDataTag)
 * writes them back into its file here. It writes to the file the path names
 * while the write-back holds the file's turn: write-backs to one file take
 * turns, also with other processes (an advisory lock on an open file
 * description, a Linux OFD lock, of a byte far past the end of any file,
 * so that no lock covers the file's data), and a write-back writes only
 * through the description it holds the turn on. When a writer replaced
 * the file at the path before the turn came, the write-back takes the turn
 * of the file the path names now and writes there. A write-back and a
 * replacement of the file at the path (the close of a write handle of that
 * path, or any rename over it) take effect in the order they come: the
 * tags go into the file the path names when the write-back takes the
 * turn, and a file that replaces that one afterwards does not hold them (a
 * 0 of the close then says that they are in the file that was replaced).
 * The close of a write handle that replaces the file at the path holds the
 * new file's turn from before its rename until its folder is synced: a
 * write-back that finds the new file at the path waits for that, as for
 * another write-back, and then writes into it, so that its tags are in the
 * file that stays at the path even after a power loss. The new file is no
 * longer claimed by its writer then (complete and synced, it is no file
 * written in place), so no write-back is refused because of it; only where
 * something else held the turn of the writer's temporary for 200 ms when
 * the close came to take it does the writer keep its claim instead, until
 * the close returns.
 * A file that a writer creating its path still writes in place (see
 * Qor_FileOpenForWrite: a new acquisition at a path whose file was
 * removed) is not written back into at all (-1000 at once). Each
 * write-back adds or replaces only the tags its own handle set, in the
 * file as the write-backs before it left it, so tags other handles wrote
 * meanwhile stay. It appends the tags, a new name list and a new chunk map
 * to the file and leaves the old ones in place, unused: at every write-back the
 * file grows by about 8 KiB (the name list and the chunk map, more for
 * files of many frames) plus each tag's bytes rounded up to 4 KiB. A
 * write-back killed before its new chunk map is whole in the file leaves a
 * file that opens with every frame and the tags as they were before it
 * (see Qor_FileOpenForRead); killed after that (before its last sync, so
 * before the close returned), the file opens with every frame and the new
 * tags. A power loss before the close returned leaves either. Later
 * write-backs append to such a file. The codes of the close of a read handle:
 *   0       no tag was set, or the write-back is on the disk;
 *   -13     QOR_ERR_NOT_FOUND: an unknown handle;
 *   -1000   the file the path names is written in place by a writer that
 *           created the path and has not closed it (given at once; not
 *           for a file a writer renamed over the path, see above); or the
 *           write-back did not get the file's turn within 10 seconds
 *           (another write-back, here or in another process, or the close
 *           that renamed the file over the path held it that long, or the
 *           path was replaced again and again all that time);
 *   -9      QOR_ERR_FAILED: the path names no regular file any more
 *           (removed, or replaced by something else), or the file it names
 *           now is not a VT5 file a write-back can append to, or its
 *           tag list, or the chunk of a listed tag this handle set, does
 *           not read (a damaged header: the file is left to the repair,
 *           which tells that chunk, rather than have a new map replace
 *           it); a listed tag this handle did not set keeps its place in
 *           the new map as it stands, whether its chunk reads or not;
 *   -2      QOR_ERR_NOT_SUPPORTED: the path is not that of a VT5 file;
 *   -3      QOR_ERR_OUT_OF_MEMORY;
 *   -1003   the system refused a write, a growth or a sync of the file (a
 *           full volume, a file-size limit, an I/O error); a tag or map
 *           that would reach past the process's file-size limit is refused
 *           before it is written, without SIGXFSZ (see
 *           Qor_FileAppendImageData);
 *   -1009   the file's end could not be set: where the write-back's new
 *           map ends; before it appends, where the map it appends after
 *           ends (to take away what a write-back cut short left: the file
 *           keeps every byte); or, to take back a write-back that failed,
 *           where the file ended before it (that cut refused, or not made
 *           to last once the new map was written);
 *   -1012   the file's size could not be had.
 * After a write, growth or sync that failed the write-back writes nothing
 * more, its map least of all. On any code but 0 the tags set are not in
 * the file: the write-back takes away everything it appended, and nothing
 * else. Only after -1009, where the system refused that cut as well, may
 * bytes of it stay: without its map (the file opens as before, and the
 * next write-back takes them away), or, where only its last sync or the
 * cut after its map failed, with its map (the file opens with the new
 * tags). A file that ended
 * in its map is left byte for byte as it was; a file that a write-back cut
 * short had left bytes in after its map ends in that map (those bytes are
 * gone, the file opens as before); and a file it could not take as a VT5
 * container to append to (one without a map: another program still
 * writing it, a copy over the path not yet done) is not touched at all.
 * On a file system that keeps no such locks (some FUSE and network
 * mounts), the turns and the claim of a new path (Qor_FileOpenForWrite)
 * hold only between the handles of one process: two processes writing
 * tags back to one file there at once can lose the tags of one of them,
 * and of two processes writing one new path both may be given a handle,
 * only one writer's frames then staying at the path although both closes
 * give 0. What still holds there: a write-back writes only to the
 * file it opened and checked against the path; an open reads a file as it
 * was before a write-back or as one left it; a write-back cut short leaves
 * a file that opens as it was.
 *
 * Write handles. A write handle's file is completed here. The close ends in
 * one of three ways:
 *   0        the file is on the disk (the file and its folder are synced);
 *   a failure, with frames stored in a new file: the file stays at its
 *            path as far as it was written, with the frames whose appends
 *            gave 0; where only the process's file-size limit stopped it,
 *            it is closed with its map and opens as it is, else repair it
 *            (see the README);
 *   a failure, with no frame stored, or for a file that was to replace an
 *            existing one: nothing new is left at the path, and an
 *            existing file is kept byte for byte.
 * The close stores the tags before their list, and the list names only the
 * tags stored: a file it leaves, opened or repaired, never lists a tag
 * without its bytes. A tag whose write the system refused reads as one
 * never set, and so does every tag where the list's own write was refused
 * (the close gives -1003 then).
 * Tags are acknowledged by the close alone. The tags and their list are
 * marked not complete until the close has synced their bytes, and made
 * complete before the map is written: a writer killed or a power loss
 * before the close returned leaves each of them whole or marked, never one
 * whose bytes are partly zeros or older bytes. The repair (see the README)
 * gives back only whole tags, and tells a tag or list it finds marked (it
 * does not succeed then) unless that was the last chunk written, which no
 * list names; a tag it leaves out so is not listed in the file vt5-repair
 * repairs, and reads as one never set. Frames do not wait for the close: see
 * Qor_FileAppendImageData and the README for what a power loss may cost
 * of them.
 * The code of a failure:
 *   the file code an append gave (a full volume, an I/O error), whatever
 *            the close met after it;
 *   -9       QOR_ERR_FAILED: no frame was stored and the file could not be
 *            described (nothing appended, only null pictures to a handle
 *            without its geometry or frame count, only pictures that were
 *            refused, or one-bit frames);
 *   -1003    the system refused a write, a growth or a sync of the file,
 *            also when the volume fills only at the close, after every
 *            append gave 0; or the process's file-size limit refused a
 *            frame (see Qor_FileAppendImageData), or left no room for a
 *            tag set after the last frame: the close stores the tags it
 *            has room for, in the order of their names (those set before
 *            the last frame first, whose room the frames left them), and
 *            lists only those, so a tag left out reads as one never set;
 *            the file is closed with its frames, times and map all the
 *            same, without SIGXFSZ;
 *   another file code when the rename over an existing file fails;
 *   the code of the first frame's description (attributes, metadata,
 *            texts, layer descriptors) when it could not be stored whole.
 * For a file that replaced an existing one, 0 means that the new file is
 * whole on the disk and that the path names it: the folder is synced after
 * the rename, but a failure of that last sync is not reported (the old
 * file is gone from the path by then, and a code would send the host after
 * a file that is complete), so a power loss soon after such a close may
 * find the old file at the path again, whole, never a mix of the two. A
 * handle given only null pictures after its description was stored closes
 * into a file that holds no frame (it keeps the frame count of its
 * description, and those frames read QOR_ERR_NOT_FOUND). The frames are
 * synced before the map that names them is written. A folder the writer
 * may not read (a drop box) is synced through the file's file system; no
 * close fails once it replaced a file. */
QOR_API QORRESULT Qor_FileClose(QORFILEHANDLE handle);
/* Geometry and storage of the file of a read handle. 0 (a null record
 * gives 0 and writes nothing); QOR_ERR_NOT_FOUND for an unknown or write
 * handle. */
QOR_API QORRESULT Qor_FileGetAttributes(QORFILEHANDLE handle, QORATTRIBUTES* attributes);
/* Frame-0 metadata of a read handle. A file that stores none still gives 0
 * and a default description (values unknown: -1, calibration 0) when it
 * holds at least one frame of more than one significant bit. In every file
 * that holds frames the planes are fitted to the file's components: kept
 * when the stored uiCompCount is the file's, else replaced by one plane for
 * 1 or 3 components and by one plane per component otherwise; one-bit
 * files have no planes. A file of no frames keeps what it stores: a
 * version-3 file without metadata gives 0 and no planes, a version-2 one
 * -13. -13 as well for a single one-bit frame without metadata. A null
 * record gives 0 where a description would be given. QOR_ERR_NOT_FOUND for
 * an unknown or write handle. */
QOR_API QORRESULT Qor_FileGetMetadata(QORFILEHANDLE handle, QORMETADATA_DESC* metadata);
/* The fifteen texts, translated when the file was opened: their templates'
 * symbols ("%OBJECTIVE%", "%TIME%", ...) replaced by values of the frame-0
 * metadata and the experiment. A file that stores no texts (version 2: an
 * item it does not store) gets the default templates (items 5, 6, 9 and
 * 13), translated the same way; a text stored empty stays empty. Files
 * written through this interface store items 0 to 13 with their first
 * frame: the source's texts as they were translated
 * (Qor_FileCreateModifiedFile) or empty ones (Qor_FileOpenForWrite); the
 * defaults never show for them, and item 14 is empty. Any handle, also a
 * write handle; a null record gives 0. QOR_ERR_NOT_FOUND for an unknown
 * handle. */
QOR_API QORRESULT Qor_FileGetTextinfo(QORFILEHANDLE handle, QORTEXTINFO* textinfo);
/* Reads frame `frame` into the picture, whose width, height, components and
 * bits must be the file's (Qor_InitPicture with the values of
 * Qor_FileGetAttributes), with a row stride of at least one row and a size
 * of at least stride x height (-9 otherwise, also for a null picture or one
 * without samples). Whatever the result, info (required: -4 when null)
 * receives first:
 * - info[0]: the frame's time in ms as the file records it (its time
 *   cache, else its frame metadata; a cache whose times go backwards reads
 *   as steps of 100 ms); -1 when the file records no time for the frame.
 * - info[1..3]: its stage X, Y and Z: the position of the frame-0 metadata
 *   (-1 where that is unknown, as in the default description of a file
 *   without metadata), replaced by the points of the experiment's
 *   XY-position loop and the steps of its Z stack for the frame; 0, 0, 0
 *   when the file has no frame metadata at all (see Qor_FileGetMetadata).
 * A frame the file does not hold, such as an index at or past the frame
 * count, gives -13; info is then filled as for any index: the time of the
 * file's frame-0 metadata (-1 without one) and the position the
 * experiment's loops give for the index, which means nothing there. -9 for
 * a frame chunk that does not hold one frame of the file's storage and for
 * an unknown or write handle; a file code when the file cannot be read. */
QOR_API QORRESULT Qor_FileGetImageData(QORFILEHANDLE handle, uint32_t frame, QORPICTURE* picture, double info[4]);
/* Reads a rectangle of a frame viewed at a virtual size: x, y, width and
 * height in virtual pixels, into `buffer` rows of `rowBytes` bytes (each
 * row `width` pixels of all components, packed). The frame is resized by
 * nearest neighbour at pixel centres: output column i takes source column
 * min(floor((x + i + 0.5) x fileWidth / virtualWidth), fileWidth - 1), rows
 * alike, so a rectangle reaching past the virtual size repeats the last
 * column and row. Only raw frames are read so: a deflated frame gives -2,
 * unless the whole virtual picture is asked for (width = virtualWidth,
 * height = virtualHeight) from a version-3 file that holds a thumbnail,
 * which then stands for the frame. -2 as well for samples of more than 16
 * bits, except 32-bit floating point. `reserved` is not used (pass 0).
 * info as for Qor_FileGetImageData (-4 when null); -13 for a frame the
 * file does not hold; -9 for a frame chunk that does not hold one raw
 * frame, a null buffer, a zero virtual size, a row stride below one output
 * row, or an unknown or write handle. */
QOR_API QORRESULT Qor_FileGetImageRectData(QORFILEHANDLE handle, uint32_t frame, uint32_t virtualWidth,
                                           uint32_t virtualHeight, uint32_t x, uint32_t y, uint32_t width,
                                           uint32_t height, void* buffer, uint32_t rowBytes, int reserved,
                                           double info[4]);
/* The loops of the file's experiment, outermost first, spectral loops left
 * out. 0, with uiLevelCount 0 for a file without an experiment; -4 for a
 * null record; -9 (uiLevelCount 0) for more loops than the record holds;
 * QOR_ERR_NOT_FOUND for an unknown or write handle. */
QOR_API QORRESULT Qor_FileGetExperiment(QORFILEHANDLE handle, QOREXPERIMENT* experiment);
/* Sets the picture's geometry and allocates zero-filled samples for it:
 * rows of width x components samples, aligned to 4 bytes, a sample taking
 * 1 byte for 1 to 8 bits, 2 for 9 to 16, 4 for 17 to 32 and 8 for 33 to 64
 * bits (a one-bit picture takes a byte per pixel). Returns the byte count
 * allocated (the size rounded up to a multiple of 16); 0, with a null data
 * pointer, for a null picture, a width, height, components or bits of 0,
 * bits above 64, a row of 4 GiB or more, a size above 1 TiB, or a size
 * that cannot be allocated. The record is overwritten whatever it held: samples it
 * pointed to are not released (Qor_DestroyPicture them first). */
QOR_API uint64_t Qor_InitPicture(QORPICTURE* picture, uint32_t width, uint32_t height, uint32_t bits,
                                 uint32_t components);
/* Releases samples allocated by Qor_InitPicture and sets the data pointer
 * to null, so a second call releases nothing; a null picture is ignored. */
QOR_API void Qor_DestroyPicture(QORPICTURE* picture);
/* Frame index of loop coordinates: `coordinates` holds 8 entries indexed by
 * loop type (QOR_LOOP_...), as Qor_GetCoordsFromSeqIndex fills them; the
 * index is built level by level, outermost first, in 32-bit unsigned
 * arithmetic. 0 for a null record or array or a record of no levels, the
 * same as the index of frame 0: a host that needs to tell them apart checks
 * the record itself. */
QOR_API uint32_t Qor_GetSeqIndexFromCoords(const QOREXPERIMENT* experiment, const uint32_t* coordinates);
/* Loop coordinates (8 entries, indexed by loop type) of a frame index;
 * types without a level get 0, and of two levels of one type the outer
 * one's coordinate is kept. */
QOR_API void Qor_GetCoordsFromSeqIndex(const QOREXPERIMENT* experiment, uint32_t index, uint32_t coordinates[8]);
/* Name of point `point` (from 0) of the experiment's XY-position loop, at
 * most 255 characters and a terminator (nothing written for a null name).
 * 0; QOR_ERR_NOT_FOUND when the experiment has no XY-position loop (a grid
 * loop has no point names) or has one at several levels, and for an
 * unknown or write handle; -9 when the loop names no points or `point` is
 * not below its point count. */
QOR_API QORRESULT Qor_GetMultipointName(QORFILEHANDLE handle, uint32_t point, wchar_t name[256]);
/* Index (from 0) of the Z stack's step at the stack's home position, found
 * within 0.05 of a step (the middle step when the stack's settings do not
 * place the home); -1 when the file has no experiment, or one without a
 * Z stack or with Z stacks at several levels; QOR_ERR_NOT_FOUND (-13) for an unknown or write handle. */
QOR_API int Qor_GetZStackHome(QORFILEHANDLE handle);
/* The large image (mosaic of fields) the experiment describes: fields in X
 * and in Y, and the overlap of neighbouring fields, as the acquisition
 * stored them; null outputs are skipped. 0; -9 when the file
 * has no experiment or no loop of it describes a large image;
 * QOR_ERR_NOT_FOUND for an unknown or write handle. */
QOR_API QORRESULT Qor_GetLargeImageDimensions(QORFILEHANDLE handle, int* fieldsX, int* fieldsY, double* overlap);
/* Values the acquisition recorded per frame: the file's custom data of the
 * given name (matched exactly; "X", "Y" and "Z" hold stage positions, used
 * by Qor_GetStageCoordinates) holding one slot per frame in frame order: a
 * 32-bit integer, a double, or a text of 256 wide characters (1024 bytes),
 * cut to 255 characters and a terminator. Read from the file at every
 * call. A negative frame reads frame 0. 0; QOR_ERR_NOT_FOUND for a null
 * output (checked first), an unknown or write handle, a name the file does
 * not hold, or data without a slot for the frame (the output is then left
 * as it was); -4 for a null name. */
QOR_API QORRESULT Qor_GetRecordedDataInt(QORFILEHANDLE handle, const wchar_t* name, int frame, int* value);
QOR_API QORRESULT Qor_GetRecordedDataDouble(QORFILEHANDLE handle, const wchar_t* name, int frame, double* value);
QOR_API QORRESULT Qor_GetRecordedDataString(QORFILEHANDLE handle, const wchar_t* name, int frame,
                                            wchar_t text[256]);
/* The event with ID *eventID (a negative ID counts as 0); on success the ID
 * is advanced, so repeated calls visit the events in turn. Event IDs start
 * at 1 (a log numbers its events 1, 2, ... as they were added), so a host
 * starts with *eventID = 1; 0 finds no event in such a log. A null event
 * record is skipped (the ID still advances). -13 when there is no such
 * event, also for a file without an event log, and for an unknown or write
 * handle; -4 for a null eventID. */
QOR_API QORRESULT Qor_GetNextUserEvent(QORFILEHANDLE handle, int* eventID, QORUSEREVENT* event);
/* The custom description form (named items the acquisition filled in).
 * Qor_GetCustomDataCount: the item count, 0 for an unknown or write handle.
 * The others take an item index from 0 and give 0, or QOR_ERR_NOT_FOUND
 * for an index outside the form (a negative one too) and for an unknown or
 * write handle; null outputs are skipped.
 * Qor_GetCustomDataInfo: the item's name and description (at most 255
 * characters and a terminator each), its type (0 plain item, 1 label with a
 * check state, 2 number, 3 text, 4 selection, 5 long text, 6 date) and
 * flags (bit 0 enabled, bit 1 mandatory).
 * Qor_GetCustomDataDouble: the item's value as a number truncated toward
 * zero to a 32-bit integer (values beyond its range give its nearest end,
 * a value that is not a number 0): a number's value, a label's check state (0 or 1),
 * a text or the chosen label of a selection read as a number, a date's
 * Julian day number; 0 for a plain item. */
QOR_API int Qor_GetCustomDataCount(QORFILEHANDLE handle);
QOR_API QORRESULT Qor_GetCustomDataInfo(QORFILEHANDLE handle, int item, wchar_t name[256],
                                        wchar_t description[256], int* type, uint32_t* flags);
QOR_API QORRESULT Qor_GetCustomDataDouble(QORFILEHANDLE handle, int item, double* value);
/* The item's value as text: copies at most *length characters (256 when
 * length is null or *length is not positive) with a terminator in the last
 * one; *length then receives the text's full length. */
QOR_API QORRESULT Qor_GetCustomDataString(QORFILEHANDLE handle, int item, wchar_t* text, int* length);


/* ---- Stage alignment and stage coordinates ---- */

/* Point pairs measured on the stage; the transform fitted to them is applied
 * to every stage coordinate of the handle (read or write). A count of 0
 * removes the alignment.
 * The transform by the number of pairs (x, y the source, X, Y the
 * destination): 1 pair a translation, 2 pairs a rotation and scale, both
 * carrying (x, y) onto (X, Y); 3 pairs an affine map, 4 a projective map,
 * 5 or more the least-squares projective map (solved on centred and scaled
 * coordinates, so points far from the origin fit as well as near it, and
 * exact pairs exactly). From 3 pairs on the transform carries (-x, -y), not
 * (x, y), onto (X, Y), and Qor_GetStageCoordinates applies it to its stage
 * points as they are: a host that wants stage point (x, y) to become
 * (X, Y) passes -x and -y as the source. Example: the three pairs
 * (1, 2) -> (-1, -2), (5, -3) -> (-5, 3), (-4, 7) -> (4, -7) fit the
 * identity, while the one pair (1, 2) -> (-1, -2) moves every point by
 * (-2, -4).
 * The alignment belongs to the handle: it is never stored in a file, not
 * passed to a file made with Qor_FileCreateModifiedFile, and gone when the
 * handle is closed. A write handle takes and fits it like a read handle,
 * but nothing there uses it (stage coordinates need a read handle).
 * 0; -4 for a null array or a negative count, -9 for an unknown handle
 * and for pairs that determine no transform; QOR_ERR_OUT_OF_MEMORY when
 * memory did not suffice for the pairs or their fit. After -9 and -3 the
 * handle's alignment (pairs and transform) is as it was, and stage
 * coordinates keep using it (none: no alignment applied).
 * Pairs determine no transform when, up to a small tolerance relative to the
 * points' spread: of 2 pairs the source points or the destination points
 * coincide; of 3 the source points lie on one line (or coincide); of 4 three
 * source points or three destination points lie on one line; of 5 or more
 * the least-squares fit is undetermined or folds the plane onto a line (for
 * example all source or all destination points on one line, or fewer than
 * four distinct points in general position); or a coordinate is not a
 * finite number. */
QOR_API QORRESULT Qor_SetStageAlignment(QORFILEHANDLE handle, int count, const double* srcX, const double* srcY,
                                        const double* dstX, const double* dstY);
/* Stage coordinates of pixels: for each i below count, pixel (pixelX[i],
 * pixelY[i]) of frame frames[i] (a negative frame counts as frame 0). The
 * frame's position is that of the frame-0 metadata, X and Y replaced by
 * the point of the experiment's XY-position loop and Z moved by the steps
 * of its Z stack for the frame, and each replaced by the value "X", "Y" or
 * "Z" the file recorded for the frame where it holds one
 * (Qor_GetRecordedDataDouble). To X and Y is added the pixel's offset
 * from the frame's centre (a pixel position past the width or height
 * counts as the width or height), in micrometres (times the calibration,
 * and for Y the aspect) when the file is calibrated, else in pixels, and
 * turned by the metadata's camera-to-stage matrix; the handle's alignment
 * (Qor_SetStageAlignment) is then applied. A frame the experiment does not
 * describe (an index at or past its frame count) takes no loop positions.
 * When the frame's X and Y are both unknown (-1) the point is 0, 0 before
 * the alignment, so stageX[i] and stageY[i] are 0 without one and the
 * alignment's image of 0, 0 with one; stageZ (may be null) receives the
 * frame's Z (-1 when unknown). 0; -4 for a null frames, pixelX, pixelY, stageX
 * or stageY; QOR_ERR_NOT_FOUND for an unknown or write handle or a file
 * without frame metadata. */
QOR_API QORRESULT Qor_GetStageCoordinates(QORFILEHANDLE handle, uint32_t count, const int* frames,
                                          const uint32_t* pixelX, const uint32_t* pixelY, double* stageX,
                                          double* stageY, double* stageZ);
/* The alignment points a host stored in the file's tag
 * "AlignmentPoints_v1.0" (version 1 of its lite-variant record; the
 * library reads this tag and never writes it): per point its frame index,
 * pixel X and Y, and offsets dx and dy. Call with null arrays to learn the
 * count in *count; then with all five arrays: at most *count entries are
 * filled, and *count receives the number of points the tag holds. 0, also
 * for a tag without points in that form (empty, of another version, or
 * without its "AlignmentPoints" level: *count is then left as it was);
 * QOR_ERR_NOT_FOUND for an unknown or write handle or a file without the
 * tag. */
QOR_API QORRESULT Qor_GetAlignmentPoints(QORFILEHANDLE handle, int* count, int* frame, int* x, int* y, double* dx,
                                         double* dy);


/* ---- Writing: new files, frames appended one by one ---- */

/* A new file at path, described after the open read handle `source`: its
 * frame metadata, experiment, attributes, text information (as translated
 * when the source was opened: the new file holds the texts, not their
 * templates) and tags, changed by the records given (each may be null).
 * The attributes record must keep the source's component and frame counts;
 * of it only width, height and the two depths (at most as many significant
 * bits as bits, else 0; bits of 0 are taken from the first picture, as
 * for Qor_FileModifyAttributes) are taken: the new file keeps
 * the source's compression (a source with deflated frames gives deflated
 * frames). A file already at path is replaced when the new handle is
 * closed, and stays whole until then; a path another writer is writing in
 * place (it did not exist when that writer opened it) gives 0, as for
 * Qor_FileOpenForWrite. The metadata description is taken
 * whole: planes are added or removed to match it; a description whose
 * planes' components do not add up to the file's components gives 0.
 * Tags: a null customData keeps every tag of the source; a record replaces
 * them all: the new file holds the record's tags only (none for a record
 * of no entries). Qor_FileSetCustomDataTag on the new handle adds to or
 * replaces among the tags it holds. Qor_FileGetCustomData lists names cut
 * to 31 characters, so a source tag whose name is longer cannot pass through
 * a record made from that listing: it passes only with a null record.
 * Returns the new write handle, 0 on failure (nothing is created). */
QOR_API QORFILEHANDLE Qor_FileCreateModifiedFile(const wchar_t* path, QORFILEHANDLE source,
                                                 const QORATTRIBUTES* attributes,
                                                 const QORMETADATA_DESC* description, const QORBINARIES* binaries,
                                                 const QORFILECUSTOMDATASET* customData);

/* Appends the next frame of a write handle, in the file's geometry (width,
 * height, components and sample size must match; any row stride at least the
 * row is accepted), with one picture per binary-layer descriptor in `layers`
 * (may be null; an entry with null samples stores no layer). A layer must
 * have the frame's width and height, since Qor_FileGetBinary paints it into
 * a picture of the frame's size: a layer of another size is not stored and
 * the call gives QOR_ERR_INVALID_ARG (the frame and the other layers are
 * stored). A null picture skips the frame. The first call writes the
 * description; a handle whose geometry is incomplete takes the missing parts
 * from its first picture that is stored (a refused picture gives it
 * nothing). Every call consumes a frame index, also a failed
 * one: a refused picture leaves its frame index empty, so a host that
 * appends it again after fixing it stores it one index further, and that
 * index reads QOR_ERR_NOT_FOUND. A call stores all it can (the description, each layer, the frame)
 * and returns the first failure among them, so 0 means everything was
 * stored. 0; QOR_ERR_FAILED for a picture that does not fit the file and
 * for frames of one significant bit, which are not stored;
 * QOR_ERR_INVALID_ARG for a picture that brings the bits of a handle set
 * with bits 0 and has fewer bits than the significant bits set (see
 * Qor_FileModifyAttributes), which is not stored;
 * QOR_ERR_NOT_FOUND for an unknown or read handle; a file code when writing
 * fails: the file write code -1003 when the system refuses a write or a
 * growth of the file (a full volume, a file-size limit, a quota, an I/O
 * error), and the frame is then not stored; the handle's
 * close fails as well (an existing file is kept; a new file keeps the
 * frames appended with 0); QOR_ERR_OUT_OF_MEMORY when memory ran short (a
 * description lost that way also fails Qor_FileClose).
 * Under a file-size limit (RLIMIT_FSIZE: `ulimit -f`, systemd's
 * LimitFSIZE=, a batch system's limit) the file never grows past the
 * limit, not even by the room it makes ahead of its frames, and a frame,
 * layer or description gives -1003 before any byte of it is written,
 * without raising SIGXFSZ, when it does not fit under the limit with what
 * the close writes after it: the tags set so far and their list, the
 * attributes with the final frame count, the frames' times and the map
 * that names every chunk. So every frame appended with 0 is in a file
 * that the close can complete and that opens without a repair; a file
 * that fits is byte for byte the one written without a limit. A host that
 * leaves SIGXFSZ at its default action (which ends the process) is not
 * ended by it. The limit is the one the process has when the handle's
 * file is first written (at the open), asked once: a host that raises it
 * later does not get more room for that file, and one that lowers it
 * while a handle writes can still meet the signal.
 * Frames carry no time: the interface takes none, so Qor_FileGetImageData
 * gives -1 for each, except for frame 0 of a file with frame metadata, which
 * reads that metadata's time (a derived file keeps none of its source's
 * frame times). Stage positions per frame are stored as recorded
 * values: tags "X" and "Y" (and "Z"), each one double per frame in frame
 * order, set with Qor_FileSetCustomDataTag; Qor_GetStageCoordinates reads
 * them back. */
QOR_API QORRESULT Qor_FileAppendImageData(QORFILEHANDLE handle, const QORPICTURE* picture, const QORPICTURE* layers);



/* ---- Custom data and binary layers ---- */

/* Sets one custom-data tag (created or replaced). On a read handle the
 * tags set are written back into the file when the handle is closed; on a
 * write handle every tag is written at the close (under a file-size limit
 * the frames appended after a tag is set leave room for it; see
 * Qor_FileClose for one set after the last frame, and for what a power
 * loss before the close returned may leave of the tags). A name must be neither
 * empty nor contain "!". A name longer than 31 characters is accepted and
 * stored whole (C++ hosts read the tag by it, Qor_FileGetCustomDataTag), but
 * Qor_FileGetCustomData lists it cut to 31 characters. That listing holds
 * at most QOR_MAX_CUSTOMDATA (32) tags: more may be set and are kept, but
 * Qor_FileGetCustomData on a read handle holding more gives QOR_ERR_FAILED.
 * 0; QOR_ERR_NOT_FOUND for an unknown handle;
 * QOR_ERR_INVALID_ARG for a negative size, null data with a size, or a name
 * that cannot be stored. A size of 0 (data may then be null) sets the tag
 * empty: on either kind of handle it is stored as a tag of no bytes, and
 * after a reopen it reads back with 0 bytes, whatever it held before. */
QOR_API QORRESULT Qor_FileSetCustomDataTag(QORFILEHANDLE handle, const wchar_t* name, const void* data, int size);

/* The tags of a read handle, in ascending order of their names. Each
 * entry's wsTag receives the tag's name with a terminator, a name longer
 * than 31 characters cut to its first 31 (two long names may then list
 * alike; the tag keeps its whole name). An entry
 * whose pData is not null receives at most uiSize bytes of the tag; then
 * uiSize receives the tag's full size. Call with null pointers first to
 * learn names and sizes. A file whose newest tag list does not read (its
 * chunk's header damaged) opens with no tag listed, even where the tags'
 * own chunks read: vt5-repair mends the list. 0; QOR_ERR_FAILED with more than
 * QOR_MAX_CUSTOMDATA tags (nothing written); QOR_ERR_INVALID_ARG for a null
 * set; QOR_ERR_NOT_FOUND unless a read handle. */
QOR_API QORRESULT Qor_FileGetCustomData(QORFILEHANDLE handle, QORFILECUSTOMDATASET* set);

/* The binary-layer descriptors of a read handle; uiCount is set to 0 first.
 * 0 (also with no descriptors); QOR_ERR_FAILED with more than
 * QOR_MAX_BINARIES descriptors; QOR_ERR_INVALID_ARG for a null record;
 * QOR_ERR_NOT_FOUND unless a read handle. */
QOR_API QORRESULT Qor_FileGetBinaryDescriptors(QORFILEHANDLE handle, QORBINARIES* binaries);

/* Layer `layer` of frame `frame` painted into a one-component picture that
 * already has its samples (Qor_InitPicture): 0 where no object lies, each
 * object's number 1, 2, ... elsewhere. A layer has the file's width and
 * height (Qor_FileGetAttributes): a picture of that size takes every layer
 * this library stores. 0; the read's error when the frame
 * has no such layer (QOR_ERR_NOT_FOUND); QOR_ERR_FAILED for a layer index
 * that names no descriptor, a null picture, one without samples, of more
 * than one component or smaller than the layer; QOR_ERR_NOT_FOUND unless a
 * read handle. */
QOR_API QORRESULT Qor_FileGetBinary(QORFILEHANDLE handle, uint32_t frame, int layer, QORPICTURE* picture);


#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus
/* ---- Functions of C++ linkage (C++ hosts only) ---- */

/* A new, empty file at path (a file already there is replaced when the
 * handle is closed: of several writers of one path, the one that closes
 * last leaves its file there). A path that did not exist is written in
 * place, and no other writer, in this process or another, may open it
 * until this one is closed (the open gives 0), nor may a read handle
 * (Qor_FileOpenForRead gives 0) or a read handle's tag write-back
 * (Qor_FileClose gives -1000, the file untouched): two writers never mix
 * their frames in one file (a file system that refuses the link by which
 * the path is claimed gets the file created at the path directly, unless
 * the path exists by then). Its geometry comes from Qor_FileModifyAttributes and,
 * for what is still 0, from the first appended picture. The file is
 * version 3 and stores its frames uncompressed (raw). Returns the write
 * handle, 0 on failure. */
QOR_API QORFILEHANDLE Qor_FileOpenForWrite(const wchar_t* path);

/* Width, height and depths of a write handle before its first frame; the
 * row stride follows. Bits or significant bits of 0 are taken from the
 * first picture stored; with bits 0 and significant bits set, the first
 * picture must have at least as many bits as the significant bits (its
 * append gives QOR_ERR_INVALID_ARG otherwise, and the frame is not stored).
 * 0; QOR_ERR_INVALID_ARG for a depth above 255 and for more significant
 * bits than bits other than 0 (20 of 16);
 * QOR_ERR_NOT_SUPPORTED once a frame was appended (a skipped one too): the
 * file's geometry was stored with it and later frames keep it;
 * QOR_ERR_FAILED unless a write handle. Nothing changes unless 0. */
QOR_API QORRESULT Qor_FileModifyAttributes(QORFILEHANDLE handle, uint32_t width, uint32_t height, uint32_t bits,
                                           uint32_t significantBits);

/* Rewrites the frame metadata of a write handle from a description (planes
 * rebuilt from the record). A handle without metadata takes the description
 * whole; otherwise the plane counts must agree. Call it before the first
 * frame, which stores the metadata: a later call still returns 0 and
 * changes the handle's copy, but not the file. 0; QOR_ERR_FAILED when the
 * plane counts differ or exceed QOR_MAX_PLANES (nothing changed);
 * QOR_ERR_INVALID_ARG for a null description; QOR_ERR_NOT_FOUND unless a
 * write handle. */
QOR_API QORRESULT FileSetMetadataDesc(QORFILEHANDLE handle, const QORMETADATA_DESC* description);

/* The tag-name list stored in the file of a read handle (each name as
 * 32-bit characters and a 0, then one more 0), copied into buffer when it
 * is not null. Its size in bytes; 0 when the file has none, and when its
 * newest list does not read (the file then opens with no tag listed);
 * QOR_ERR_NOT_FOUND unless a read handle. */
QOR_API int Qor_FileGetCustomData(QORFILEHANDLE handle, void* buffer);

/* The bytes of one tag of a read handle, copied into buffer when it is not
 * null (call with null first to learn the size). The tag's size; 0 for an
 * unknown tag or unless a read handle. */
QOR_API unsigned int Qor_FileGetCustomDataTag(QORFILEHANDLE handle, const wchar_t* name, void* buffer);


#endif /* __cplusplus */

#endif /* QORFILE_H_INCLUDED */
