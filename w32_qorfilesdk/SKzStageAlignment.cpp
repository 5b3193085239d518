// Stage alignment fits and the placement of a frame on the stage.
#include "w32_qorfilesdk/SKzStageAlignment.h"

#include "gnr_system/CKzDateTime.h"
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzVariantText.h"
#include "gnr_metaformats/CKzExperimentAPI.h"
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "numerics/CKzMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

void SetIdentity(double m[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = r == c ? 1.0 : 0.0;
}

// A fit is taken only when every entry is a number: a transform of NaN or
// infinities would turn every converted coordinate into garbage.
bool AllFinite(const double m[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (!std::isfinite(m[r][c])) return false;
    return true;
}

// 3 x 3 matrix [[a0, a1, a2], [b0, b1, b2], [1, 1, 1]].
CKzMatrix ThreeColumns(double a0, double a1, double a2, double b0, double b1, double b2)
{
    CKzMatrix m(3, 3);
    if (!m.IsValid()) return m;
    m[0][0] = a0, m[0][1] = a1, m[0][2] = a2;
    m[1][0] = b0, m[1][1] = b1, m[1][2] = b2;
    m[2][0] = m[2][1] = m[2][2] = 1.0;
    return m;
}

// The columns of m multiplied by the entries of the column vector s.
void ScaleColumns(CKzMatrix& m, const CKzMatrix& s)
{
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 3; ++c) m[r][c] *= s[c][0];
}

CKzMatrix Column3(double a, double b, double c)
{
    CKzMatrix v(3, 1);
    if (v.IsValid()) v[0][0] = a, v[1][0] = b, v[2][0] = c;
    return v;
}

typedef SKzStageAlignment::SKzCoordinates Pair;

kz_result FitTranslation(const Pair& p, double m[3][3])
{
    SetIdentity(m);
    m[0][2] = p.DstX - p.SrcX;
    m[1][2] = p.DstY - p.SrcY;
    return KZ_OK;
}

// How far apart points must be, relative to their size, to count as distinct,
// and how far a third point must lie off the line through two others,
// relative to their spread, to count as off it. Points closer than that give
// a transform made of rounding noise: such pairs determine none.
constexpr double kCoincident = 1e-12;
constexpr double kCollinear = 1e-9;

// Whether two points coincide: their distance is within rounding of their size.
bool Coincide(double ax, double ay, double bx, double by)
{
    const double size = std::max(std::max(std::fabs(ax), std::fabs(ay)), std::max(std::fabs(bx), std::fabs(by)));
    return std::hypot(bx - ax, by - ay) <= kCoincident * size;
}

// Whether three points lie on one line (coinciding points included): the
// triangle's height over its longest side is negligible against that side.
bool Collinear(double ax, double ay, double bx, double by, double cx, double cy)
{
    const double ux = bx - ax, uy = by - ay, vx = cx - ax, vy = cy - ay, wx = cx - bx, wy = cy - by;
    const double longest = std::max(std::max(ux * ux + uy * uy, vx * vx + vy * vy), wx * wx + wy * wy);
    return std::fabs(ux * vy - uy * vx) <= kCollinear * longest;
}

// Whether any three of four points lie on one line.
bool AnyThreeCollinear(const double x[4], const double y[4])
{
    static const int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const auto& t : kTriples)
        if (Collinear(x[t[0]], y[t[0]], x[t[1]], y[t[1]], x[t[2]], y[t[2]])) return true;
    return false;
}

kz_result FitSimilarity(const Pair& p0, const Pair& p1, double m[3][3])
{
    const double sx = p1.SrcX - p0.SrcX, sy = p1.SrcY - p0.SrcY;
    const double dx = p1.DstX - p0.DstX, dy = p1.DstY - p0.DstY;
    if (Coincide(p0.SrcX, p0.SrcY, p1.SrcX, p1.SrcY) || Coincide(p0.DstX, p0.DstY, p1.DstX, p1.DstY))
        return KZ_ERR_FAILED;
    const double angle = std::atan2(dy, dx) - std::atan2(sy, sx);
    const double s = std::hypot(dx, dy) / std::hypot(sx, sy);
    const double c = std::cos(angle), n = std::sin(angle);
    m[0][0] = s * c, m[0][1] = -s * n, m[0][2] = p0.DstX - p0.SrcX;
    m[1][0] = s * n, m[1][1] = s * c, m[1][2] = p0.DstY - p0.SrcY;
    m[2][0] = 0.0, m[2][1] = 0.0, m[2][2] = 1.0;
    return KZ_OK;
}

// The inverse of m: -9 when m has none, -3 when memory did not suffice to
// make it (or m itself), which is no statement about the pairs.
kz_result Inverse(const CKzMatrix& m, CKzMatrix& out)
{
    if (!m.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    return m.Invert(out);
}

kz_result FitAffine(const Pair* p, double m[3][3])
{
    // Sources on one line leave the map across the line open.
    if (Collinear(p[0].SrcX, p[0].SrcY, p[1].SrcX, p[1].SrcY, p[2].SrcX, p[2].SrcY)) return KZ_ERR_FAILED;
    const CKzMatrix s = ThreeColumns(-p[0].SrcX, -p[1].SrcX, -p[2].SrcX, -p[0].SrcY, -p[1].SrcY, -p[2].SrcY);
    CKzMatrix si;
    if (const kz_result r = Inverse(s, si); r != KZ_OK) return r;
    CKzMatrix d(2, 3);
    if (!d.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    for (unsigned c = 0; c < 3; ++c) d[0][c] = p[c].DstX, d[1][c] = p[c].DstY;
    const CKzMatrix r = d * si;
    if (!r.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    for (unsigned c = 0; c < 3; ++c) m[0][c] = r[0][c], m[1][c] = r[1][c];
    m[2][0] = 0.0, m[2][1] = 0.0, m[2][2] = 1.0;
    return KZ_OK;
}

// Four points: the maps from the projective basis onto the source (negated)
// and onto the destination points, the second after the inverse of the first.
// A projective map of four points needs them in general position on both
// sides: three on one line among the sources leave it open, among the
// destinations make it singular (the plane folded onto a line).
kz_result FitProjective(const Pair* p, double m[3][3])
{
    const double sx[4] = {p[0].SrcX, p[1].SrcX, p[2].SrcX, p[3].SrcX};
    const double sy[4] = {p[0].SrcY, p[1].SrcY, p[2].SrcY, p[3].SrcY};
    const double dx[4] = {p[0].DstX, p[1].DstX, p[2].DstX, p[3].DstX};
    const double dy[4] = {p[0].DstY, p[1].DstY, p[2].DstY, p[3].DstY};
    if (AnyThreeCollinear(sx, sy) || AnyThreeCollinear(dx, dy)) return KZ_ERR_FAILED;
    CKzMatrix a = ThreeColumns(-p[0].SrcX, -p[1].SrcX, -p[2].SrcX, -p[0].SrcY, -p[1].SrcY, -p[2].SrcY);
    CKzMatrix ai;
    if (const kz_result r = Inverse(a, ai); r != KZ_OK) return r;
    const CKzMatrix lambda = ai * Column3(-p[3].SrcX, -p[3].SrcY, 1.0);
    if (!lambda.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    ScaleColumns(a, lambda);

    CKzMatrix b = ThreeColumns(p[0].DstX, p[1].DstX, p[2].DstX, p[0].DstY, p[1].DstY, p[2].DstY);
    CKzMatrix bi;
    if (const kz_result r = Inverse(b, bi); r != KZ_OK) return r;
    const CKzMatrix mu = bi * Column3(p[3].DstX, p[3].DstY, 1.0);
    if (!mu.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    ScaleColumns(b, mu);

    CKzMatrix aInv;
    if (const kz_result r = Inverse(a, aInv); r != KZ_OK) return r;
    const CKzMatrix r = b * aInv;
    if (!r.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    for (unsigned i = 0; i < 3; ++i)
        for (unsigned j = 0; j < 3; ++j) m[i][j] = r[i][j];
    return KZ_OK;
}

// Five and more pairs: least squares. The fit is the right singular vector
// of the smallest singular value of the 2n x 9 system of the pairs, the
// sources negated. That system is solved on the points moved to their
// centroid and scaled to a mean distance of sqrt(2) on each side, and the
// map found is carried back to the coordinates as given. On the raw system
// the products X x of stage positions far from the origin dwarf the other
// columns by many orders, and the vector found there is mostly rounding:
// exact pairs 10^5 um from the origin came back tens of um off. For exact
// pairs both systems have the same null space, so the map is the one the raw
// system defines; it is scaled to a unit vector, as a singular vector is.
//
// The pairs must determine a map: the scaled system must have rank 8, so
// that its null space (the fit) is one line, and the map must be one of the
// plane onto itself. The scaled system's singular values compare
// independently of the units and the offsets of the coordinates. 0; -9 for
// an undetermined or folding fit (all sources or all destinations in one
// point or on one line, fewer than four points in general position, ...);
// -3 for memory.
kz_result FitLeastSquares(const std::vector<Pair>& p, double m[3][3])
{
    const u64 rows = 2 * (u64)p.size();
    if (rows > 0xFFFFFFFFull) return KZ_ERR_FAILED;
    const double n = (double)p.size();
    // Centroids of the negated sources and of the destinations.
    double cx = 0, cy = 0, cX = 0, cY = 0;
    for (const Pair& q : p) cx -= q.SrcX, cy -= q.SrcY, cX += q.DstX, cY += q.DstY;
    cx /= n, cy /= n, cX /= n, cY /= n;
    double ds = 0, dd = 0;
    for (const Pair& q : p) ds += std::hypot(-q.SrcX - cx, -q.SrcY - cy), dd += std::hypot(q.DstX - cX, q.DstY - cY);
    ds /= n, dd /= n;
    if (!(ds > 0.0) || !(dd > 0.0) || !std::isfinite(ds) || !std::isfinite(dd)) return KZ_ERR_FAILED;
    const double ss = std::sqrt(2.0) / ds, sd = std::sqrt(2.0) / dd;
    CKzMatrix a((unsigned)rows, 9);
    if (!a.IsValid()) return KZ_ERR_OUT_OF_MEMORY;
    for (size_t i = 0; i < p.size(); ++i) {
        const double x = (-p[i].SrcX - cx) * ss, y = (-p[i].SrcY - cy) * ss;
        const double X = (p[i].DstX - cX) * sd, Y = (p[i].DstY - cY) * sd;
        const double e0[9] = {x, y, 1.0, 0.0, 0.0, 0.0, -X * x, -X * y, -X};
        const double e1[9] = {0.0, 0.0, 0.0, x, y, 1.0, -Y * x, -Y * y, -Y};
        std::memcpy(a[(unsigned)(2 * i)], e0, sizeof e0);
        std::memcpy(a[(unsigned)(2 * i + 1)], e1, sizeof e1);
    }
    CKzMatrix w, v;
    if (const kz_result r = a.Decompose(w, v, true); r != KZ_OK) return r;
    if (!w.IsValid() || w.Rows() != 9 || !v.IsValid() || v.Rows() != 9 || v.Columns() != 9) return KZ_ERR_FAILED;
    // Sorted descending: the eighth value must stand clear of the largest.
    if (!(w[7][0] > kCollinear * w[0][0])) return KZ_ERR_FAILED;
    // The fit of the scaled system (a unit vector) must not fold the plane
    // onto a line, as it does for destinations on one line: its determinant
    // is then zero, where a true map's is of the order of its entries cubed.
    double h[3][3];
    for (unsigned k = 0; k < 9; ++k) h[k / 3][k % 3] = v[k][8];
    const double det = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1]) -
                       h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0]) +
                       h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
    if (!(std::fabs(det) > kCollinear)) return KZ_ERR_FAILED;
    // Carried back: m = D^-1 h S, with S taking (-x, -y) to the scaled
    // source and D the destination to its scaled form.
    //   S = [[ss, 0, -ss cx], [0, ss, -ss cy], [0, 0, 1]]
    //   D^-1 = [[1/sd, 0, cX], [0, 1/sd, cY], [0, 0, 1]]
    double hs[3][3];
    for (int r = 0; r < 3; ++r) {
        hs[r][0] = h[r][0] * ss;
        hs[r][1] = h[r][1] * ss;
        hs[r][2] = h[r][2] - h[r][0] * ss * cx - h[r][1] * ss * cy;
    }
    for (int c = 0; c < 3; ++c) {
        m[0][c] = hs[0][c] / sd + cX * hs[2][c];
        m[1][c] = hs[1][c] / sd + cY * hs[2][c];
        m[2][c] = hs[2][c];
    }
    double norm = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) norm += m[r][c] * m[r][c];
    norm = std::sqrt(norm);
    if (!(norm > 0.0) || !std::isfinite(norm)) return KZ_ERR_FAILED;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] /= norm;
    return KZ_OK;
}

} // namespace

SKzStageAlignment::SKzStageAlignment() { SetIdentity(m_dTransform); }

SKzStageAlignment::~SKzStageAlignment() = default;

kz_result SKzStageAlignment::CalculateMatrixFromSettings(double* residual)
{
    const size_t n = m_aCoordinates.size();
    if (n == 0) return KZ_ERR_FAILED;
    double m[3][3];
    kz_result r;
    try {
        switch (n) {
        case 1: r = FitTranslation(m_aCoordinates[0], m); break;
        case 2: r = FitSimilarity(m_aCoordinates[0], m_aCoordinates[1], m); break;
        case 3: r = FitAffine(m_aCoordinates.data(), m); break;
        case 4: r = FitProjective(m_aCoordinates.data(), m); break;
        default: r = FitLeastSquares(m_aCoordinates, m); break;
        }
    } catch (...) {
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    if (r != KZ_OK) return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
    if (!AllFinite(m)) return KZ_ERR_FAILED;
    std::memcpy(m_dTransform, m, sizeof m);
    if (residual) *residual = 0.0;
    return KZ_OK;
}

kz_result SKzStageAlignment::SaveToLiteVariant(CKzLiteVariantW& w) const
{
    // A writer that could not grow refuses every record after, so its blob
    // would lack pairs: that is reported once at the end.
    if (w.LevelBegin(L"SKzStageAlignment") != KZ_OK) return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
    if (!m_aCoordinates.empty() && w.LevelBegin(L"SKzCoordinates") == KZ_OK) {
        for (const Pair& p : m_aCoordinates) {
            if (w.LevelBegin(L"") != KZ_OK) break;
            w.Set(p.SrcX, L"SrcX");
            w.Set(p.SrcY, L"SrcY");
            w.Set(p.DstX, L"DstX");
            w.Set(p.DstY, L"DstY");
            w.LevelEnd();
        }
        w.LevelEnd();
    }
    w.LevelEnd();
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

kz_result SKzStageAlignment::LoadFromLiteVariant(CKzLiteVariantR& r)
{
    // A level that memory did not suffice to enter is not an absent one: the
    // load fails and the pairs stay as they were.
    const int depth = r.GetLevelDepth();
    const int entered = r.LevelBegin(L"SKzStageAlignment");
    if (entered != KZ_OK) return entered == KZ_ERR_OUT_OF_MEMORY ? entered : KZ_OK;
    std::vector<Pair> pairs;
    kz_result result = KZ_OK;
    try {
        const int list = r.LevelBegin(L"SKzCoordinates");
        if (list == KZ_ERR_OUT_OF_MEMORY) result = list;
        if (list == KZ_OK) {
            r.FirstValue();
            // Bounded by the records present, not by any stored count.
            while (r.IsNextValue()) {
                const int item = r.CurrentLevelBegin();
                if (item == KZ_ERR_OUT_OF_MEMORY) {
                    result = item;
                    break;
                }
                if (item == KZ_OK) {
                    Pair p;
                    p.SrcX = r.Get(L"SrcX", 0.0);
                    p.SrcY = r.Get(L"SrcY", 0.0);
                    p.DstX = r.Get(L"DstX", 0.0);
                    p.DstY = r.Get(L"DstY", 0.0);
                    r.LevelEnd();
                    pairs.push_back(p);
                }
                if (r.NextValue() != KZ_OK) break;
            }
        }
    } catch (const std::bad_alloc&) {
        result = KZ_ERR_OUT_OF_MEMORY;
    }
    while (r.GetLevelDepth() > depth)
        if (r.LevelEnd() != KZ_OK) break;
    if (result == KZ_OK) m_aCoordinates.swap(pairs);
    return result;
}

kz_result ProjectiveTransform(CKzPointBase<double> pt, const double m[3][3], CKzPointBase<double>& result)
{
    if (!m) return KZ_ERR_INVALID_ARG;
    const double w = m[2][0] * pt.x + m[2][1] * pt.y + m[2][2];
    if (w == 0.0) return KZ_ERR_INVALID_ARG;
    result.x = (m[0][0] * pt.x + m[0][1] * pt.y + m[0][2]) / w;
    result.y = (m[1][0] * pt.x + m[1][1] * pt.y + m[1][2]) / w;
    return KZ_OK;
}

kz_result AdjustCameraMatrixForScanAreaRotation(double& m11, double& m12, double& m21, double& m22, double angle)
{
    if (angle == 0.0) return KZ_OK;
    const double s = std::sin(angle), c = std::cos(angle);
    const double a11 = c * m11 + s * m12, a12 = c * m12 - s * m11;
    const double a21 = c * m21 + s * m22, a22 = c * m22 - s * m21;
    m11 = a11, m12 = a12, m21 = a21, m22 = a22;
    return KZ_OK;
}

namespace {

// The item an XY-position level serves at a loop position: with item-valid
// flags the position counts valid items only. False when none matches.
bool XYItem(const SKzExperiment& level, u32 position, u32& item)
{
    const u32 n = level.uLoopPars.sXYPosLoop.uiCount;
    if (!level.pItemValid) {
        if (position >= n) return false;
        item = position;
        return true;
    }
    u32 k = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!level.pItemValid[i]) continue;
        if (k == position) {
            item = i;
            return true;
        }
        ++k;
    }
    return false;
}

// The Julian day of a date-time moved by whole milliseconds; an absolute time
// that is no valid date-time is left as it is.
double MoveJulianDay(double jdn, kz_int64 ms)
{
    CKzDateTime t;
    t.Set(jdn);
    if (!t.IsValid()) return jdn;
    kz_int64 v;
    if (__builtin_add_overflow(t.GetValue(), ms, &v)) return jdn;
    CKzDateTime moved(v);
    return moved.GetJulianDayNumber();
}

} // namespace

kz_result FillLocalMetadata(const u32* positions, SKzPictureMetadata& md, const SKzExperiment* experiment,
                            double time, double x, double y, double z, bool useX, bool useY, bool useZ)
{
    const kz_int64 d = kzvariant::DoubleToI64(time - md.dTimeMSec);
    md.dTimeAbsolute = MoveJulianDay(md.dTimeAbsolute, d);
    md.dTimeMSec = time;

    if (experiment) {
        // The positions cover the levels of the path CalcPosFromIdx walks.
        const u32 levels = CKzExperimentAPI::GetExperimentCount(experiment);
        bool xyApplied = false;
        const SKzExperiment* level = experiment;
        for (u32 i = 0; i < levels && level; ++i) {
            const u32 pos = positions ? positions[i] : 0;
            if (level->eType == SKzExperiment::eExpXYPosLoop && !useX && !useY) {
                const SKzExperiment::SKzExpXYPosLoop& l = level->uLoopPars.sXYPosLoop;
                u32 item;
                if (XYItem(*level, pos, item)) {
                    if (l.dPosX) md.dXPos = l.dPosX[item] - (l.bRelativeXY ? l.dReferenceX : 0.0);
                    if (l.dPosY) md.dYPos = l.dPosY[item] - (l.bRelativeXY ? l.dReferenceY : 0.0);
                    if (l.bUseZ && l.dPosZ) md.dZPos = l.dPosZ[item];
                }
                xyApplied = true;
            } else if (level->eType == SKzExperiment::eExpZStackLoop && !useZ) {
                const SKzExperiment::SKzExpZStackLoop& l = level->uLoopPars.sZStackLoop;
                double step = l.dZStep;
                if (!(step > 0.0)) CKzExperimentAPI::GetZStackStepSize(level, &step);
                const bool down = l.iType > 3;
                if (xyApplied) {
                    u32 home = 0;
                    CKzExperimentAPI::GetZStackSizeMax(experiment, &home);
                    md.dZPos += (down ? 1.0 : -1.0) * (double)home * step;
                }
                md.dZPos += (down ? -1.0 : 1.0) * (double)pos * step;
            }
            level = CKzExperimentAPI::GetNextLevelExperiment(level, pos);
        }
    }
    if (useX) md.dXPos = x;
    if (useY) md.dYPos = y;
    if (useZ) md.dZPos = z;
    return KZ_OK;
}
