/* nbody: the n-body simulation of the Jovian planets after the Benchmarks
   Game program: 5 bodies, 5 000 000 steps of 0.01, the energy printed to
   nine decimals before and after. */
#include <math.h>
#include <stdio.h>

/* Steps five mutually attracting bodies through time in one static array that every function
   updates or reads in place. The total momentum is first brought to zero, then each step changes
   all velocities before any position. The energy printed at both ends shows how far the
   integration has drifted. */
#define PI 3.141592653589793
/* With distances in astronomical units and time in years, this mass makes the gravitational
   constant 1, which is why no such factor appears in energy or advance. */
#define SOLAR_MASS (4 * PI * PI)
#define DAYS_PER_YEAR 365.24

struct body {
  double x, y, z, vx, vy, vz, mass;
};

static struct body bodies[5] = {
    /* the sun */
    {0, 0, 0, 0, 0, 0, SOLAR_MASS},
    /* jupiter */
    {4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
     1.66007664274403694e-03 * DAYS_PER_YEAR, 7.69901118419740425e-03 * DAYS_PER_YEAR,
     -6.90460016972063023e-05 * DAYS_PER_YEAR, 9.54791938424326609e-04 * SOLAR_MASS},
    /* saturn */
    {8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
     -2.76742510726862411e-03 * DAYS_PER_YEAR, 4.99852801234917238e-03 * DAYS_PER_YEAR,
     2.30417297573763929e-05 * DAYS_PER_YEAR, 2.85885980666130812e-04 * SOLAR_MASS},
    /* uranus */
    {1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
     2.96460137564761618e-03 * DAYS_PER_YEAR, 2.37847173959480950e-03 * DAYS_PER_YEAR,
     -2.96589568540237556e-05 * DAYS_PER_YEAR, 4.36624404335156298e-05 * SOLAR_MASS},
    /* neptune */
    {1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
     2.68067772490389322e-03 * DAYS_PER_YEAR, 1.62824170038242295e-03 * DAYS_PER_YEAR,
     -9.51592254519715870e-05 * DAYS_PER_YEAR, 5.15138902046611451e-05 * SOLAR_MASS},
};

/* Gives body 0 the momentum that cancels the sum of the others. This holds only if body 0 has mass
   SOLAR_MASS and starts at rest, as the sun does in the table. */
static void offset_momentum(int n, struct body *b)
{
  double px = 0, py = 0, pz = 0;
  for (int i = 0; i < n; i++) {
    px += b[i].vx * b[i].mass;
    py += b[i].vy * b[i].mass;
    pz += b[i].vz * b[i].mass;
  }
  b[0].vx = -px / SOLAR_MASS;
  b[0].vy = -py / SOLAR_MASS;
  b[0].vz = -pz / SOLAR_MASS;
}

static double energy(int n, struct body *b)
{
  double e = 0;
  for (int i = 0; i < n; i++) {
    e += 0.5 * b[i].mass * (b[i].vx * b[i].vx + b[i].vy * b[i].vy + b[i].vz * b[i].vz);
    /* Starting at i + 1 counts each pair once; a full inner loop would double the potential energy
       and divide by zero at j == i. */
    for (int j = i + 1; j < n; j++) {
      double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
      e -= (b[i].mass * b[j].mass) / sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

static void advance(int n, struct body *b, double dt)
{
  for (int i = 0; i < n; i++) {
    for (int j = i + 1; j < n; j++) {
      double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
      double dist2 = dx * dx + dy * dy + dz * dz;
      /* This is dt over the cubed distance: one factor of distance turns dx, dy, dz into a
         direction, the other two are the inverse square law. */
      double mag = dt / (dist2 * sqrt(dist2));
      b[i].vx -= dx * b[j].mass * mag;
      b[i].vy -= dy * b[j].mass * mag;
      b[i].vz -= dz * b[j].mass * mag;
      b[j].vx += dx * b[i].mass * mag;
      b[j].vy += dy * b[i].mass * mag;
      b[j].vz += dz * b[i].mass * mag;
    }
  }
  /* Positions move only after every pair has been handled, so all forces in a step come from the
     same positions, and the move uses the new velocities. */
  for (int i = 0; i < n; i++) {
    b[i].x += dt * b[i].vx;
    b[i].y += dt * b[i].vy;
    b[i].z += dt * b[i].vz;
  }
}

int main(void)
{
  /* volatile count: the steps are run, not computed at compile time. */
  volatile int steps = 5000000;
  int n = steps;
  offset_momentum(5, bodies);
  printf("%.9f\n", energy(5, bodies));
  for (int i = 0; i < n; i++) advance(5, bodies, 0.01);
  printf("%.9f\n", energy(5, bodies));
  return 0;
}
