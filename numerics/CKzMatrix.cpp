/*
 * Implements a dense matrix of doubles kept in one calloc'd block: the row pointers first, then
 * the values row after row, so copying, zeroing, elementwise work and persistence can treat the
 * values as one run starting at m_ppData[0]. Allocate and Release are the only places that create
 * or free that block, and swapWith moves storage between matrices without allocating. Operations
 * that yield a matrix build a local result and return it empty when shapes mismatch or allocation
 * fails. The numerical routines (LU decomposition with back substitution, Jacobi eigenvalues,
 * Householder and QR singular value decomposition) work on copies, except Decompose and
 * luDecompose, which overwrite this matrix. Persistence writes the column and row counts plus the
 * raw value bytes, and reads them back through LoadValues, which checks the byte count before
 * allocating.
 */
#include "numerics/CKzMatrix.h"

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzVariant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// Used as the pivot threshold in luDecompose and, scaled by anorm, as the Svd tolerance: with
// anorm 5 a superdiagonal or diagonal value at or below 5e-10 counts as zero.
const double CKzMatrix::c_dEpsilon = 1e-10;
// The count of shift steps Decompose makes for one singular value; when the convergence test still
// fails after that many, the whole decomposition fails.
const unsigned int CKzMatrix::c_uiSvdIter = 30;
// The block holds one pointer per row and the values; it must stay below 4 GiB.
const u64 CKzMatrix::c_ullMaxBlockBytes = 0xFFFFFFFFull;

namespace {

// Size in bytes of the block for rows x columns, 0 when refused.
u64 BlockBytes(unsigned int rows, unsigned int columns)
{
    // Each row costs one 8-byte pointer plus its columns of 8-byte doubles: 3 x 4 gives 3 * 5 * 8
    // = 120 bytes, 24 for the pointers and 96 for the values.
    const u64 bytes = static_cast<u64>(rows) * (static_cast<u64>(columns) + 1) * 8u;
    // A block exactly at the limit is accepted; only a larger one is refused.
    return bytes > CKzMatrix::c_ullMaxBlockBytes ? 0 : bytes;
}

// Gives |a| with the sign of b, a zero b counting as positive: Sign(3, -0.5) is -3, Sign(-3, 0) is
// 3.
inline double Sign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

}  // namespace

CKzMatrix::CKzMatrix() : m_ppData(nullptr), m_uiRows(0), m_uiColumns(0) {}

CKzMatrix::CKzMatrix(unsigned int rows, unsigned int columns) : CKzMatrix()
{
    Allocate(rows, columns);
}

CKzMatrix::CKzMatrix(unsigned int rows, unsigned int columns, double value) : CKzMatrix()
{
    // A refused size leaves the empty matrix without any report; otherwise 2 x 3 with value 5
    // gives [5 0 0; 0 5 0], the rest zero from calloc.
    if (Allocate(rows, columns) && columns != 0) {
        const unsigned int n = Minsize();
        for (unsigned int i = 0; i < n; ++i) m_ppData[i][i] = value;
    }
}

CKzMatrix::CKzMatrix(double* values, unsigned int count) : CKzMatrix()
{
    if (values == nullptr || count == 0) return;
    // With one column, row r starts r doubles after row 0, so one copy fills the whole column.
    if (Allocate(count, 1)) std::memcpy(m_ppData[0], values, static_cast<size_t>(count) * sizeof(double));
}

CKzMatrix::CKzMatrix(const CKzMatrix& other) : CKzMatrix()
{
    *this = other;
}

CKzMatrix& CKzMatrix::operator=(const CKzMatrix& other)
{
    // Without this guard Release would free the source before it is copied.
    if (this == &other) return *this;
    Release();
    if (other.m_ppData == nullptr) return *this;
    // If allocation fails this matrix stays empty, since its old contents were released above; a
    // source with rows but no columns is rebuilt with the same shape and no values copied.
    if (Allocate(other.m_uiRows, other.m_uiColumns) && m_uiColumns != 0)
        std::memcpy(m_ppData[0], other.m_ppData[0],
                    static_cast<size_t>(m_uiRows) * m_uiColumns * sizeof(double));
    return *this;
}

CKzMatrix::~CKzMatrix() { Release(); }

bool CKzMatrix::Allocate(unsigned int rows, unsigned int columns)
{
    // Releasing first means a refused or failed request always leaves the empty matrix, never the
    // previous contents.
    Release();
    if (rows == 0) return false;
    const u64 bytes = BlockBytes(rows, columns);
    if (bytes == 0) return false;
    // calloc zero-fills, which the constructors, Diag, Eigen and the += accumulation in operator*
    // all rely on as their starting values.
    void* block = std::calloc(1, static_cast<size_t>(bytes));
    if (block == nullptr) return false;
    m_ppData = static_cast<double**>(block);
    // Values begin right after the rows pointers; for 3 x 4, row r starts r * 4 doubles past the
    // first 24 bytes.
    double* values = reinterpret_cast<double*>(m_ppData + rows);
    for (unsigned int r = 0; r < rows; ++r) m_ppData[r] = values + static_cast<size_t>(r) * columns;
    m_uiRows = rows;
    m_uiColumns = columns;
    return true;
}

void CKzMatrix::Release()
{
    std::free(m_ppData);
    m_ppData = nullptr;
    m_uiRows = 0;
    m_uiColumns = 0;
}

double* CKzMatrix::operator[](unsigned int row)
{
    // Only the row is checked; a caller indexing the returned pointer must keep the column below
    // Columns().
    return (m_ppData != nullptr && row < m_uiRows) ? m_ppData[row] : nullptr;
}

const double* CKzMatrix::operator[](unsigned int row) const
{
    return (m_ppData != nullptr && row < m_uiRows) ? m_ppData[row] : nullptr;
}

void CKzMatrix::SetIdentity()
{
    // Only a square matrix is changed; any other shape is left as it is.
    if (m_ppData == nullptr || m_uiRows != m_uiColumns) return;
    for (unsigned int r = 0; r < m_uiRows; ++r)
        for (unsigned int c = 0; c < m_uiColumns; ++c) m_ppData[r][c] = (r == c) ? 1.0 : 0.0;
}

void CKzMatrix::SetZero()
{
    if (m_ppData == nullptr || m_uiRows != m_uiColumns) return;
    std::memset(m_ppData[0], 0, static_cast<size_t>(m_uiRows) * m_uiColumns * sizeof(double));
}

bool CKzMatrix::IsZero() const
{
    // The empty matrix, and rows without columns (n = 0 below), both count as zero.
    if (m_uiRows == 0 || m_ppData == nullptr) return true;
    const size_t n = static_cast<size_t>(m_uiRows) * m_uiColumns;
    const double* v = m_ppData[0];
    for (size_t i = 0; i < n; ++i)
        if (v[i] != 0.0) return false;
    return true;
}

// Element by element over two matrices of one shape; the empty matrix otherwise.
template <class Op>
CKzMatrix CKzMatrix::elementwise(const CKzMatrix& b, Op op) const
{
    CKzMatrix r;
    // Shapes must match exactly; nothing is broadcast.
    if (!IsValid() || !b.IsValid() || m_uiRows != b.m_uiRows || m_uiColumns != b.m_uiColumns) return r;
    if (!r.Allocate(m_uiRows, m_uiColumns)) return r;
    const size_t n = static_cast<size_t>(m_uiRows) * m_uiColumns;
    const double* x = m_ppData[0];
    const double* y = b.m_ppData[0];
    double* z = r.m_ppData[0];
    for (size_t i = 0; i < n; ++i) z[i] = op(x[i], y[i]);
    return r;
}

CKzMatrix CKzMatrix::operator+(const CKzMatrix& b) const
{
    return elementwise(b, [](double x, double y) { return x + y; });
}

CKzMatrix CKzMatrix::operator-(const CKzMatrix& b) const
{
    return elementwise(b, [](double x, double y) { return x - y; });
}

CKzMatrix CKzMatrix::operator*(const CKzMatrix& b) const
{
    CKzMatrix r;
    // (m x k) times (k x p) gives m x p; the result starts at zero from calloc, so the += below is
    // the whole sum.
    if (!IsValid() || !b.IsValid() || m_uiColumns != b.m_uiRows) return r;
    if (!r.Allocate(m_uiRows, b.m_uiColumns)) return r;
    for (unsigned int i = 0; i < m_uiRows; ++i) {
        double* out = r.m_ppData[i];
        for (unsigned int k = 0; k < m_uiColumns; ++k) {
            // Accumulating row by row keeps the sum over k in ascending order
            // for every element and the inner loop contiguous.
            const double a = m_ppData[i][k];
            const double* row = b.m_ppData[k];
            for (unsigned int j = 0; j < b.m_uiColumns; ++j) out[j] += a * row[j];
        }
    }
    return r;
}

CKzMatrix CKzMatrix::Trans() const
{
    CKzMatrix r;
    // The result has the shape swapped: a 2 x 3 input gives 3 x 2.
    if (!IsValid() || !r.Allocate(m_uiColumns, m_uiRows)) return r;
    for (unsigned int i = 0; i < m_uiRows; ++i)
        for (unsigned int j = 0; j < m_uiColumns; ++j) r.m_ppData[j][i] = m_ppData[i][j];
    return r;
}

CKzMatrix CKzMatrix::ReverseRows() const
{
    CKzMatrix r;
    if (!IsValid() || !r.Allocate(m_uiRows, m_uiColumns)) return r;
    for (unsigned int i = 0; i < m_uiRows; ++i)
        std::memcpy(r.m_ppData[i], m_ppData[m_uiRows - 1 - i], static_cast<size_t>(m_uiColumns) * sizeof(double));
    return r;
}

CKzMatrix CKzMatrix::Diag() const
{
    CKzMatrix r;
    if (!IsValid()) return r;
    // A column (or a 1 x 1) becomes a square diagonal matrix, e.g. [1; 2; 3] gives a 3 x 3 with 1,
    // 2, 3 on the diagonal; a matrix with more than one row and more than one column gives the
    // empty matrix.
    if (m_uiColumns == 1) {
        if (r.Allocate(m_uiRows, m_uiRows))
            for (unsigned int i = 0; i < m_uiRows; ++i) r.m_ppData[i][i] = m_ppData[i][0];
    } else if (m_uiRows == 1) {
        if (r.Allocate(m_uiColumns, m_uiColumns))
            for (unsigned int i = 0; i < m_uiColumns; ++i) r.m_ppData[i][i] = m_ppData[0][i];
    }
    return r;
}

double CKzMatrix::Det() const
{
    // Non-square gives 0; the empty matrix gives 1, the product over no entries.
    if (m_uiRows != m_uiColumns) return 0.0;
    if (m_uiRows == 0 || m_ppData == nullptr) return 1.0;
    CKzMatrix a(*this);
    if (!a.IsValid()) return 0.0;
    // The parity is 0 when the decomposition fails, making the determinant 0; otherwise it is
    // multiplied by the diagonal of U. For [[0,1],[1,0]] the rows are swapped (parity -1) and the
    // diagonal is 1, 1, giving -1.
    double d = a.LuDecomposition(nullptr);
    for (unsigned int i = 0; i < m_uiRows; ++i) d *= a.m_ppData[i][i];
    return d;
}

CKzMatrix CKzMatrix::Inv() const
{
    CKzMatrix r;
    // The result code is dropped; every failure shows as the empty matrix.
    Invert(r);
    return r;
}

kz_result CKzMatrix::Invert(CKzMatrix& out) const
{
    out.Release();
    // out is released first, so every failure below leaves it empty.
    if (!IsValid() || m_uiRows != m_uiColumns) return KZ_ERR_FAILED;
    const unsigned int n = m_uiRows;
    CKzMatrix a(*this);
    CKzMatrix r;
    unsigned int* index = static_cast<unsigned int*>(std::malloc(sizeof(unsigned int) * n));
    double* col = static_cast<double*>(std::malloc(sizeof(double) * n));
    double* scale = static_cast<double*>(std::malloc(sizeof(double) * n));
    kz_result result = KZ_ERR_OUT_OF_MEMORY;
    if (a.IsValid() && index != nullptr && col != nullptr && scale != nullptr && r.Allocate(n, n)) {
        result = KZ_ERR_FAILED;
        // Column j of the inverse is the solution of A x = e_j using the factors, so an n x n
        // inverse takes n substitutions on the one decomposition.
        if (a.luDecompose(index, scale) != 0) {
            for (unsigned int j = 0; j < n; ++j) {
                for (unsigned int i = 0; i < n; ++i) col[i] = 0.0;
                col[j] = 1.0;
                a.LuBackSubstitution(col, index);
                for (unsigned int i = 0; i < n; ++i) r.m_ppData[i][j] = col[i];
            }
            result = KZ_OK;
        }
    }
    std::free(index);
    std::free(col);
    std::free(scale);
    // out receives the result only on success; since out was released, r takes the empty storage
    // and its destructor frees nothing.
    if (result == KZ_OK) out.swapWith(r);
    return result;
}

void CKzMatrix::swapWith(CKzMatrix& other) noexcept
{
    std::swap(m_ppData, other.m_ppData);
    std::swap(m_uiRows, other.m_uiRows);
    std::swap(m_uiColumns, other.m_uiColumns);
}

// Computes (A^T A)^-1 A^T; a 3 x 2 input gives a 2 x 2 Gram matrix and a 2 x 3 result. When A^T A
// has no inverse, Inv yields the empty matrix and the product is empty too.
CKzMatrix CKzMatrix::PseudoInv() const
{
    const CKzMatrix t = Trans();
    const CKzMatrix gram = (t * *this).Inv();
    return gram * t;
}

// Wraps luDecompose with its own scale scratch, freed before returning.
int CKzMatrix::LuDecomposition(unsigned int* index)
{
    if (m_ppData == nullptr || m_uiRows != m_uiColumns || m_uiRows == 0) return 0;
    double* scale = static_cast<double*>(std::malloc(sizeof(double) * m_uiRows));
    if (scale == nullptr) return 0;
    const int parity = luDecompose(index, scale);
    std::free(scale);
    return parity;
}

// Works column by column: U entries above the diagonal first, then the candidates on and below it,
// the pivot chosen by scaled magnitude. On success the matrix holds L below the diagonal (its unit
// diagonal implicit) and U on and above it, for the row order that index records.
int CKzMatrix::luDecompose(unsigned int* index, double* scale)
{
    if (m_ppData == nullptr || m_uiRows != m_uiColumns || m_uiRows == 0) return 0;
    const unsigned int n = m_uiRows;
    double** a = m_ppData;
    int parity = 1;

    // The running maximum is deliberately not reset between rows: the scale of
    // row i is the reciprocal of the largest magnitude in rows 0..i.
    double big = 0.0;
    for (unsigned int i = 0; i < n; ++i) {
        for (unsigned int j = 0; j < n; ++j) {
            const double t = std::fabs(a[i][j]);
            if (t > big) big = t;
        }
        // big can only be 0 here when every row from 0 to i is all zero.
        if (big == 0.0) return 0;
        scale[i] = 1.0 / big;
    }

    for (unsigned int j = 0; j < n; ++j) {
        for (unsigned int i = 0; i < j; ++i) {
            double sum = a[i][j];
            for (unsigned int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        double best = 0.0;
        unsigned int imax = j;
        // The comparison >= lets a later row win a tie in scaled magnitude.
        for (unsigned int i = j; i < n; ++i) {
            double sum = a[i][j];
            for (unsigned int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
            const double dum = scale[i] * std::fabs(sum);
            if (dum >= best) {
                best = dum;
                imax = i;
            }
        }
        if (j != imax) {
            // The values are exchanged, not the row pointers: the block must
            // stay row after row for copies, sums and the stored bytes.
            std::swap_ranges(a[imax], a[imax] + n, a[j]);
            std::swap(scale[imax], scale[j]);
            parity = -parity;
        }
        // The row index is recorded even when nothing was swapped, so back substitution replays
        // every step in order.
        if (index != nullptr) index[j] = imax;
        // A pivot below 1e-10 in magnitude counts as singular; the matrix is left partly
        // decomposed.
        if (std::fabs(a[j][j]) < c_dEpsilon) return 0;
        // The last column has no entries below the diagonal to divide.
        if (j + 1 != n) {
            const double dum = 1.0 / a[j][j];
            for (unsigned int i = j + 1; i < n; ++i) a[i][j] *= dum;
        }
    }
    return parity;
}

void CKzMatrix::LuBackSubstitution(double* b, unsigned int* index) const
{
    // Expects this matrix to hold the factors from luDecompose with its index; b is overwritten
    // with the solution x.
    if (b == nullptr || index == nullptr || m_ppData == nullptr || m_uiRows != m_uiColumns) return;
    const unsigned int n = m_uiRows;
    double** a = m_ppData;
    bool started = false;
    unsigned int first = 0;
    // Forward substitution with L, undoing the row exchanges as it goes; started and first let the
    // sums skip the leading zeros of b.
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned int ip = index[i];
        if (ip >= n) return;  // not a record of this matrix's decomposition
        double sum = b[ip];
        b[ip] = b[i];
        if (started) {
            for (unsigned int k = first; k < i; ++k) sum -= a[i][k] * b[k];
        } else if (sum != 0.0) {
            started = true;
            first = i;
        }
        b[i] = sum;
    }
    // Back substitution with U from the last row up; i-- > 0 runs n-1 down to 0 without unsigned
    // wraparound.
    for (unsigned int i = n; i-- > 0;) {
        double sum = b[i];
        for (unsigned int k = i + 1; k < n; ++k) sum -= a[i][k] * b[k];
        b[i] = sum / a[i][i];
    }
}

CKzMatrix CKzMatrix::Eigen() const
{
    CKzMatrix result;
    if (!IsValid() || m_uiRows != m_uiColumns) return result;
    const unsigned int n = m_uiRows;
    CKzMatrix a(*this);
    // The result is (n + 1) x n: row 0 holds the eigenvalues d, and v aliases rows 1..n for the
    // eigenvectors.
    if (!a.IsValid() || !result.Allocate(n + 1, n)) return CKzMatrix();
    double* d = result.m_ppData[0];
    double** v = result.m_ppData + 1;
    double* b = static_cast<double*>(std::malloc(sizeof(double) * n));
    // z must start at zero because it collects the diagonal changes of one sweep.
    double* z = static_cast<double*>(std::calloc(n, sizeof(double)));
    if (b == nullptr || z == nullptr) {
        std::free(b);
        std::free(z);
        return CKzMatrix();
    }
    // V starts as the identity (the other entries are zero from calloc); b and d start as the
    // diagonal.
    for (unsigned int i = 0; i < n; ++i) {
        v[i][i] = 1.0;
        b[i] = d[i] = a.m_ppData[i][i];
    }
    double** A = a.m_ppData;
    const unsigned int n2 = n * n;  // 32-bit as the threshold formula expects

    // Applies the rotation in the form using tau = s / (1 + c); since s * tau = 1 - c this equals
    // x' = c g - s h and y' = s g + c h.
    auto rotate = [](double& x, double& y, double s, double tau) {
        const double g = x;
        const double h = y;
        x = g - s * (h + g * tau);
        y = h + s * (g - h * tau);
    };

    bool converged = false;
    // Only entries above the diagonal are ever read, here and in the rotations, so of a symmetric
    // input just the upper triangle matters.
    for (unsigned int sweep = 0; sweep < 50; ++sweep) {
        double sm = 0.0;
        for (unsigned int p = 0; p + 1 < n; ++p)
            for (unsigned int q = p + 1; q < n; ++q) sm += std::fabs(A[p][q]);
        // An off-diagonal sum of exactly zero is the only way to converge.
        if (sm == 0.0) {
            converged = true;
            break;
        }
        // In sweeps 0 to 3, elements no larger than tresh are skipped: for n = 3 and sm = 0.9 that
        // is 0.2 * 0.9 / 9 = 0.02. Later sweeps rotate every nonzero element.
        const double tresh = sweep <= 3 ? 0.2 * sm / n2 : 0.0;
        for (unsigned int p = 0; p + 1 < n; ++p) {
            for (unsigned int q = p + 1; q < n; ++q) {
                const double g = 100.0 * std::fabs(A[p][q]);
                // From sweep 5 on, an element so small that adding 100 times it changes neither
                // diagonal value in floating point is set to zero without a rotation.
                if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) && std::fabs(d[q]) + g == std::fabs(d[q])) {
                    A[p][q] = 0.0;
                } else if (std::fabs(A[p][q]) > tresh) {
                    double h = d[q] - d[p];
                    double t;
                    // When h dwarfs the element, t = A[p][q] / h is taken directly, avoiding theta
                    // squared.
                    if (std::fabs(h) + g == std::fabs(h)) {
                        t = A[p][q] / h;
                    } else {
                        const double theta = 0.5 * h / A[p][q];
                        // The smaller root of t^2 + 2 theta t - 1 = 0, so |t| <= 1; theta = 0
                        // gives t = 1.
                        t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0) t = -t;
                    }
                    const double c = 1.0 / std::sqrt(1.0 + t * t);
                    const double s = t * c;
                    const double tau = s / (1.0 + c);
                    h = t * A[p][q];
                    // The diagonal changes are applied to d at once and also gathered in z, which
                    // refreshes b and then d after the sweep.
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    A[p][q] = 0.0;
                    // The three ranges split the entries of rows and columns p and q by where j
                    // lies relative to p and q, so each cell touched is above the diagonal.
                    for (unsigned int j = 0; j < p; ++j) rotate(A[j][p], A[j][q], s, tau);
                    for (unsigned int j = p + 1; j < q; ++j) rotate(A[p][j], A[j][q], s, tau);
                    for (unsigned int j = q + 1; j < n; ++j) rotate(A[p][j], A[q][j], s, tau);
                    // Each rotation is accumulated into eigenvector columns p and q.
                    for (unsigned int j = 0; j < n; ++j) rotate(v[j][p], v[j][q], s, tau);
                }
            }
        }
        for (unsigned int i = 0; i < n; ++i) {
            b[i] += z[i];
            d[i] = b[i];
            z[i] = 0.0;
        }
    }
    std::free(b);
    std::free(z);
    // No zero off-diagonal sum within 50 sweeps gives the empty matrix.
    if (!converged) return CKzMatrix();
    return result;
}

double CKzMatrix::Pythag(double a, double b)
{
    const double absa = std::fabs(a);
    const double absb = std::fabs(b);
    if (absa > absb) {
        const double r = absb / absa;
        return absa * std::sqrt(1.0 + r * r);
    }
    // Both zero returns 0 rather than dividing 0 by 0.
    if (absb == 0.0) return 0.0;
    const double r = absa / absb;
    return absb * std::sqrt(1.0 + r * r);
}

void CKzMatrix::SwapColumns(unsigned int x, unsigned int y)
{
    // An index out of range makes the call do nothing.
    if (m_ppData == nullptr || x >= m_uiColumns || y >= m_uiColumns) return;
    for (unsigned int r = 0; r < m_uiRows; ++r) std::swap(m_ppData[r][x], m_ppData[r][y]);
}

// The result code is dropped; failure shows as this matrix, W and V all empty.
CKzMatrix& CKzMatrix::Svd(CKzMatrix& W, CKzMatrix& V, bool order)
{
    Decompose(W, V, order);
    return *this;
}

kz_result CKzMatrix::Decompose(CKzMatrix& W, CKzMatrix& V, bool order)
{
    if (!IsValid()) return KZ_ERR_FAILED;
    const unsigned int m = m_uiRows;
    const unsigned int n = m_uiColumns;
    CKzMatrix wm(n, 1);
    CKzMatrix vm(n, n);
    double* rv1 = static_cast<double*>(std::calloc(n, sizeof(double)));
    if (!wm.IsValid() || !vm.IsValid() || rv1 == nullptr) {
        std::free(rv1);
        // On this path this matrix is released too, though it is still unchanged, so the failure
        // looks like every other.
        Release();
        W.Release();
        V.Release();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    double** a = m_ppData;
    double* w = wm.m_ppData[0];  // n x 1: the values are contiguous
    double** v = vm.m_ppData;

    // Householder reduction to bidiagonal form.
    double g = 0.0, scale = 0.0, anorm = 0.0;
    unsigned int l = 0;
    // Step i zeroes column i below the diagonal, then row i right of the superdiagonal, storing
    // the diagonal in w; rv1[i] receives the previous step's superdiagonal scale * g, so rv1[0] is
    // 0. The reflector vectors stay in this matrix for the accumulations below.
    for (unsigned int i = 0; i < n; ++i) {
        l = i + 1;
        rv1[i] = scale * g;
        g = 0.0;
        double s = 0.0;
        scale = 0.0;
        if (i < m) {
            // The column is divided by the sum of its magnitudes before squaring and multiplied
            // back afterwards.
            for (unsigned int k = i; k < m; ++k) scale += std::fabs(a[k][i]);
            if (scale != 0.0) {
                for (unsigned int k = i; k < m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                double f = a[i][i];
                // g takes the sign opposite to f, so f - g adds magnitudes instead of cancelling.
                g = -Sign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][i] = f - g;
                for (unsigned int j = l; j < n; ++j) {
                    s = 0.0;
                    for (unsigned int k = i; k < m; ++k) s += a[k][i] * a[k][j];
                    f = s / h;
                    for (unsigned int k = i; k < m; ++k) a[k][j] += f * a[k][i];
                }
                for (unsigned int k = i; k < m; ++k) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = 0.0;
        s = 0.0;
        scale = 0.0;
        if (i < m && i + 1 != n) {
            for (unsigned int k = l; k < n; ++k) scale += std::fabs(a[i][k]);
            if (scale != 0.0) {
                for (unsigned int k = l; k < n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                const double f = a[i][l];
                g = -Sign(std::sqrt(s), f);
                const double h = f * g - s;
                a[i][l] = f - g;
                for (unsigned int k = l; k < n; ++k) rv1[k] = a[i][k] / h;
                for (unsigned int j = l; j < m; ++j) {
                    s = 0.0;
                    for (unsigned int k = l; k < n; ++k) s += a[j][k] * a[i][k];
                    for (unsigned int k = l; k < n; ++k) a[j][k] += s * rv1[k];
                }
                for (unsigned int k = l; k < n; ++k) a[i][k] *= scale;
            }
        }
        // anorm, the largest |w| + |rv1|, sets the tolerance tol used in the diagonalisation.
        const double nrm = std::fabs(w[i]) + std::fabs(rv1[i]);
        if (nrm > anorm) anorm = nrm;
    }
    // Accumulation of the right-hand transformations.
    for (unsigned int i = n; i-- > 0;) {
        if (i + 1 < n) {
            if (g != 0.0) {
                for (unsigned int j = l; j < n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (unsigned int j = l; j < n; ++j) {
                    double s = 0.0;
                    for (unsigned int k = l; k < n; ++k) s += a[i][k] * v[k][j];
                    for (unsigned int k = l; k < n; ++k) v[k][j] += s * v[k][i];
                }
            }
            for (unsigned int j = l; j < n; ++j) v[i][j] = v[j][i] = 0.0;
        }
        v[i][i] = 1.0;
        g = rv1[i];
        l = i;
    }
    // Accumulation of the left-hand transformations.
    for (unsigned int i = (m < n ? m : n); i-- > 0;) {
        l = i + 1;
        g = w[i];
        for (unsigned int j = l; j < n; ++j) a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (unsigned int j = l; j < n; ++j) {
                double s = 0.0;
                for (unsigned int k = l; k < m; ++k) s += a[k][i] * a[k][j];
                const double f = (s / a[i][i]) * g;
                for (unsigned int k = i; k < m; ++k) a[k][j] += f * a[k][i];
            }
            for (unsigned int j = i; j < m; ++j) a[j][i] *= g;
        } else {
            for (unsigned int j = i; j < m; ++j) a[j][i] = 0.0;
        }
        // Adding 1 to the diagonal completes the identity plus reflector for column i.
        ++a[i][i];
    }

    // Diagonalisation of the bidiagonal form.
    const double tol = c_dEpsilon * anorm;
    bool failed = false;
    // Singular values are settled from the last one down; for each k, shift steps repeat until its
    // superdiagonal entry is negligible.
    for (unsigned int k = n; k-- > 0 && !failed;) {
        for (unsigned int its = 0;; ++its) {
            bool flag = true;
            unsigned int nm = 0;
            // Searches downward for a split: a negligible rv1[l] (always true at l = 0) ends the
            // search with flag false; a negligible w[nm] leaves flag true, and rv1 from l is then
            // cancelled by the rotations below.
            for (l = k + 1; l-- > 0;) {
                if (l == 0 || std::fabs(rv1[l]) <= tol) {
                    flag = false;
                    break;
                }
                nm = l - 1;
                if (std::fabs(w[nm]) <= tol) break;
            }
            if (flag) {
                double c = 0.0, s = 1.0;
                for (unsigned int i = l; i <= k; ++i) {
                    const double f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) <= tol) break;
                    g = w[i];
                    double h = Pythag(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (unsigned int j = 0; j < m; ++j) {
                        const double y = a[j][nm];
                        const double z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            double z = w[k];
            // Converged when the split is at k itself; a negative value is made positive, negating
            // column k of V so the product is unchanged.
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (unsigned int j = 0; j < n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            if (its >= c_uiSvdIter) {
                failed = true;
                break;
            }
            double x = w[l];
            nm = k - 1;
            double y = w[nm];
            g = rv1[nm];
            double h = rv1[k];
            // The shift comes from the bottom 2 x 2 minor of the bidiagonal part from l to k.
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = Pythag(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + Sign(g, f))) - h)) / x;
            double c = 1.0, s = 1.0;
            // Chases the bulge down with Givens rotations, applying each to columns j and i of V
            // and of U.
            for (unsigned int j = l; j <= nm; ++j) {
                const unsigned int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = Pythag(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (unsigned int jj = 0; jj < n; ++jj) {
                    x = v[jj][j];
                    z = v[jj][i];
                    v[jj][j] = x * c + z * s;
                    v[jj][i] = z * c - x * s;
                }
                z = Pythag(f, h);
                w[j] = z;
                // When z is 0, c and s keep their previous values.
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (unsigned int jj = 0; jj < m; ++jj) {
                    y = a[jj][j];
                    z = a[jj][i];
                    a[jj][j] = y * c + z * s;
                    a[jj][i] = z * c - y * s;
                }
            }
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
    std::free(rv1);
    if (failed) {
        // A decomposition that did not converge is no decomposition: report it
        // the way every matrix operation reports failure.
        Release();
        W.Release();
        V.Release();
        return KZ_ERR_FAILED;
    }
    // Handed over, not copied: a copy could fail for memory after the work.
    W.swapWith(wm);
    V.swapWith(vm);
    // Ordering sorts W descending and moves the matching columns of V and U with it.
    if (order) SvdOrder(W, V, 0, static_cast<int>(n));
    return KZ_OK;
}

void CKzMatrix::SvdOrder(CKzMatrix& W, CKzMatrix& V, int first, int end)
{
    if (!W.IsValid() || W.m_uiColumns < 1) return;
    if (first < 0) first = 0;
    // The range is clamped to W's rows, so SvdOrder(W, V, 0, n) covers all of W.
    if (end > static_cast<int>(W.m_uiRows)) end = static_cast<int>(W.m_uiRows);
    // Iterative over the larger part, recursive over the smaller, so the depth
    // stays logarithmic whatever the values.
    while (first + 1 < end) {
        // A quicksort partition with the first value as pivot: values >= pivot stay left, smaller
        // ones go to [j, end). For W = [2, 5, 1], i stops at 2, j at 2, the pivot is swapped to
        // place 1, giving [5, 2, 1].
        const double pivot = W.m_ppData[first][0];
        int i = first + 1;
        int j = end;
        while (i < j) {
            if (W.m_ppData[i][0] >= pivot) {
                ++i;
            } else {
                --j;
                std::swap(W.m_ppData[i][0], W.m_ppData[j][0]);
                // V and this matrix get the same column exchanges so input = U diag(w) V^T still
                // holds.
                V.SwapColumns(static_cast<unsigned int>(i), static_cast<unsigned int>(j));
                SwapColumns(static_cast<unsigned int>(i), static_cast<unsigned int>(j));
            }
        }
        --i;
        std::swap(W.m_ppData[first][0], W.m_ppData[i][0]);
        V.SwapColumns(static_cast<unsigned int>(first), static_cast<unsigned int>(i));
        SwapColumns(static_cast<unsigned int>(first), static_cast<unsigned int>(i));
        // After the pivot swap i is j - 1 and in its final place; the parts [first, i) and [j,
        // end) remain.
        if (i - first < end - j) {
            SvdOrder(W, V, first, i);
            first = j;
        } else {
            SvdOrder(W, V, j, end);
            end = i;
        }
    }
}

// ---------------------------------------------------------------------------
// Persistence

kz_result CKzMatrix::LoadValues(unsigned int rows, unsigned int columns, const void* bytes, u64 size)
{
    Release();
    if (rows == 0) return KZ_OK;  // nothing stored: the empty matrix
    const u64 count = static_cast<u64>(rows) * columns;
    if (count == 0) return KZ_OK;  // rows without columns hold no values
    // Fewer bytes than the announced size: a damaged record. The allocation is
    // thereby bounded by what the stored data really holds.
    if (count > (1ull << 59) || bytes == nullptr || size < count * 8u) return KZ_ERR_FAILED;
    // Allocate can still refuse a size over the block limit, which is reported as an out-of-memory
    // code.
    if (!Allocate(rows, columns)) return KZ_ERR_OUT_OF_MEMORY;
    // Only count * 8 bytes are read; any trailing bytes in the record are ignored.
    std::memcpy(m_ppData[0], bytes, static_cast<size_t>(count * 8u));
    return KZ_OK;
}

kz_result CKzMatrix::SaveToLiteVariant(CKzLiteVariantW& writer) const
{
    writer.Set(m_uiColumns, L"Columns");
    writer.Set(m_uiRows, L"Rows");
    const u64 count = static_cast<u64>(m_uiRows) * m_uiColumns;
    if (count != 0 && m_ppData != nullptr) {
        // A matrix that exists has a block of at most c_ullMaxBlockBytes, so the value bytes fit
        // the 32-bit size.
        const unsigned long size = static_cast<unsigned long>(count * 8u);
        writer.Set(static_cast<const void*>(m_ppData[0]), size, L"Data");
    }
    return KZ_OK;
}

kz_result CKzMatrix::LoadFromLiteVariant(CKzLiteVariantR& reader)
{
    Release();
    // Missing keys read as 0, and zero rows load the empty matrix with KZ_OK.
    const unsigned int columns = reader.Get(L"Columns", 0u);
    const unsigned int rows = reader.Get(L"Rows", 0u);
    if (rows == 0) return KZ_OK;
    unsigned long size = 0;
    // Get fills size with the byte count; a null data pointer is refused by LoadValues.
    const void* data = reader.Get(L"Data", &size);
    return LoadValues(rows, columns, data, size);
}

kz_result CKzMatrix::SaveToVariant(CKzVariant& variant) const
{
    variant.Append(CKzVariant(m_uiColumns, L"Columns"));
    variant.Append(CKzVariant(m_uiRows, L"Rows"));
    const u64 count = static_cast<u64>(m_uiRows) * m_uiColumns;
    if (count != 0 && m_ppData != nullptr) {
        const CKzByteArray bytes(m_ppData[0], static_cast<unsigned long>(count * 8u), 1024);
        variant.Append(CKzVariant(bytes, L"Data"));
    }
    return KZ_OK;
}

kz_result CKzMatrix::LoadFromVariant(CKzVariant& variant)
{
    Release();
    const CKzVariant& v = variant;
    const unsigned int columns = v[L"Columns"].GetKz_uint32();
    const unsigned int rows = v[L"Rows"].GetKz_uint32();
    if (rows == 0) return KZ_OK;
    const CKzVariant& data = v[L"Data"];
    // Read the bytes in place when the member holds a byte array.
    if (data.GetRunType() == CKzVariantRunType("CKzByteArray")) {
        const CKzByteArray* bytes = static_cast<const CKzByteArray*>(data.GetValueVoidPtr());
        if (bytes != nullptr) return LoadValues(rows, columns, bytes->GetData(), bytes->GetSize());
    }
    // Any other member is converted to a copied byte array and checked the same way.
    const CKzByteArray copy = data.GetCKzByteArray();
    return LoadValues(rows, columns, copy.GetData(), copy.GetSize());
}
