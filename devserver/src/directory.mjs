// Invented people, handles and the demo account's searches: the data behind the five tools.
//
// Every person, handle, network and address here is made up for the demo. Web addresses use the
// reserved .example domain and phone numbers the 555-01xx range set aside for fiction.

const kPeople = [
  { id: 'p01', name: 'Jane Ashcombe', gender: 'female', location: 'Paris', state: 'Île-de-France', country: 'FR',
    language: ['French', 'English'], work: 'Ceramics studio owner', interests: ['bouldering', 'film photography'],
    life: 'Moved from Lille in 2019', brand: 'Atelier Ashcombe',
    profiles: [['fernpost', 'jane.ashcombe'], ['slateweb', 'janeashcombe_studio']] },
  { id: 'p02', name: 'Jane Ferriday', gender: 'female', location: 'Lyon', state: 'Auvergne-Rhône-Alpes', country: 'FR',
    language: ['French'], work: 'Hospital pharmacist', interests: ['cycling', 'jazz'], life: 'Two children',
    profiles: [['fernpost', 'jferriday'], ['quillnet', 'jane_f_lyon']] },
  { id: 'p03', name: 'Jane Quillfeather', gender: 'female', location: 'Paris', state: 'Texas', country: 'US',
    phone: '+1 903 555 0142', language: ['English'], work: 'High-school chemistry teacher',
    interests: ['quilting', 'birdwatching'], life: 'Lifelong Lamar County resident',
    profiles: [['quillnet', 'jquillfeather'], ['fernpost', 'janeq_tx']] },
  { id: 'p04', name: 'Janek Morrow-Vell', gender: 'male', location: 'Kraków', state: 'Lesser Poland', country: 'PL',
    language: ['Polish', 'English'], work: 'Game developer', interests: ['chess', 'synthesizers'],
    profiles: [['codeloft', 'janek-mv'], ['slateweb', 'janekmorrowvell']] },
  { id: 'p05', name: 'Jana Oyelaran-Brisk', gender: 'female', location: 'Montréal', state: 'Quebec', country: 'CA',
    language: ['French', 'English', 'Yoruba'], work: 'Urban planner', interests: ['canoeing', 'podcasts'],
    profiles: [['fernpost', 'jana.ob'], ['quillnet', 'janaplans']] },
  { id: 'p06', name: 'Theo Brackwater', gender: 'male', location: 'Leeds', state: 'West Yorkshire', country: 'GB',
    language: ['English'], work: 'Bicycle mechanic', interests: ['fell running', 'vinyl'],
    brand: 'Brackwater Cycles', profiles: [['slateweb', 'brackwatercycles'], ['fernpost', 'theo_bw']] },
  { id: 'p07', name: 'Mireille Tannahill', gender: 'female', location: 'Paris', state: 'Île-de-France', country: 'FR',
    language: ['French', 'German'], work: 'Translator', interests: ['opera', 'bouldering'],
    profiles: [['quillnet', 'mtannahill'], ['fernpost', 'mireille.t']] },
  { id: 'p08', name: 'Oskar Lindqvale', gender: 'male', location: 'Malmö', state: 'Skåne', country: 'SE',
    language: ['Swedish', 'English'], work: 'Marine biologist', interests: ['sailing', 'sourdough'],
    profiles: [['fernpost', 'oskar.lindqvale'], ['codeloft', 'olindq']] },
  { id: 'p09', name: 'Priya Castellane', gender: 'female', location: 'Pune', state: 'Maharashtra', country: 'IN',
    language: ['Marathi', 'Hindi', 'English'], work: 'Data engineer', interests: ['classical dance', 'trekking'],
    profiles: [['codeloft', 'priyacastellane'], ['slateweb', 'priya.c.dances']] },
  { id: 'p10', name: 'Wren Halloway', gender: 'nonbinary', location: 'Portland', state: 'Oregon', country: 'US',
    phone: '+1 503 555 0117', language: ['English'], work: 'Bookbinder', interests: ['letterpress', 'tea'],
    brand: 'Halloway Bindery', profiles: [['slateweb', 'hallowaybindery'], ['quillnet', 'wrenh']] },
];

const kNetworkHosts = { fernpost: 'fernpost.example', slateweb: 'slateweb.example', quillnet: 'quillnet.example',
  codeloft: 'codeloft.example' };

export const kInventedNotice = 'Demo service: every person, handle and network here is invented.';
export const kIdentityNotice = "A handle's existence does not establish the person's identity.";

const kCountryNames = { FR: 'France', US: 'United States', PL: 'Poland', CA: 'Canada', GB: 'United Kingdom',
  SE: 'Sweden', IN: 'India' };

function profileUrl(network, handle) {
  return `https://${kNetworkHosts[network]}/${handle}`;
}

const fold = (text) => String(text).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();

function words(text) {
  return fold(text).split(/[^a-z0-9+]+/).filter(Boolean);
}

// A hard field must match for a person to be kept; a soft field only ranks.
const kHardFields = {
  name: (p) => p.name,
  username: (p) => p.profiles.map(([, handle]) => handle).join(' '),
  phone: (p) => (p.phone ?? '').replace(/\D/g, ''),
  location: (p) => p.location,
  state: (p) => p.state,
  country: (p) => `${p.country} ${kCountryNames[p.country] ?? ''}`,
  gender: (p) => p.gender,
  language: (p) => p.language.join(' '),
  work: (p) => p.work,
};
const kSoftFields = {
  interests: (p) => p.interests.join(' '),
  life: (p) => p.life ?? '',
  brand: (p) => p.brand ?? '',
  info: (p) => [p.work, p.life ?? '', p.brand ?? '', p.interests.join(' ')].join(' '),
  text: (p) => [p.name, p.location, p.state, p.work, p.interests.join(' '), p.life ?? ''].join(' '),
};

export const kSearchFields = ['name', 'username', 'phone', 'location', 'state', 'country', 'gender', 'language',
  'work', 'interests', 'life', 'brand', 'info', 'text'];

function fieldMatches(field, value, person) {
  if (field === 'phone') {
    const digits = value.replace(/\D/g, '');
    return digits.length >= 4 && kHardFields.phone(person).endsWith(digits);
  }
  const have = words((kHardFields[field] ?? kSoftFields[field])(person));
  // Every word asked for must begin some word of the person's field ("Jan" finds "Janek").
  return words(value).every((want) => have.some((word) => word.startsWith(want)));
}

// Returns the people matching the criteria, best first.
export function findPeople(criteria) {
  const scored = [];
  for (const person of kPeople) {
    let score = 0;
    let kept = true;
    for (const [field, value] of Object.entries(criteria)) {
      if (typeof value !== 'string' || value.trim() === '') continue;
      const hit = fieldMatches(field, value, person);
      if (field in kHardFields && !hit) kept = false;
      if (hit) score += 1;
    }
    if (kept) scored.push({ person, score });
  }
  scored.sort((a, b) => b.score - a.score || a.person.name.localeCompare(b.person.name));
  return scored.filter(({ score }) => score > 0).map(({ person }) => person);
}

export function card(person, network, handle) {
  return {
    card_id: `${person.id}-${network}`,
    person_id: person.id,
    name: person.name,
    location: [person.location, person.state, kCountryNames[person.country]].filter(Boolean).join(', '),
    work: person.work,
    network,
    handle,
    url: profileUrl(network, handle),
  };
}

// Finds a handle on any invented network, ignoring a leading "@" and letter case.
export function lookupHandle(handle) {
  const wanted = fold(handle).replace(/^@/, '');
  const found = [];
  for (const person of kPeople) {
    for (const [network, name] of person.profiles) {
      if (fold(name) === wanted) found.push({ network, handle: name, url: profileUrl(network, name), displayName: person.name });
    }
  }
  return found;
}

const kPlaceWords = new Set(kPeople.flatMap((p) => [fold(p.location), fold(p.state)]));

// Splits free text into search fields the way a person would read it; never searches.
export function parseQuery(text) {
  const fields = {};
  const notes = [];
  let rest = ` ${text.trim()} `;

  const handle = /\s@([A-Za-z0-9_.-]+)/.exec(rest);
  if (handle) {
    fields.username = handle[1];
    rest = rest.replace(handle[0], ' ');
  }
  const phone = /\s(\+?[\d][\d ().-]{6,}\d)/.exec(rest);
  if (phone) {
    fields.phone = phone[1].trim();
    rest = rest.replace(phone[1], ' ');
  }
  const place = /\s(?:in|from|near|at)\s+([^,]+?)(?:,\s*([^,]+?))?\s*(?:\s(?:who|working|works|aged)\s.*)?$/i.exec(rest);
  if (place) {
    fields.location = place[1].trim();
    if (place[2]) fields.state = place[2].trim();
    rest = rest.slice(0, place.index) + ' ';
  }
  const works = /\s(?:works? as|working as|a|an)\s+([a-z][a-z -]+)$/i.exec(rest);
  if (works && !/^[A-Z]/.test(works[1])) {
    fields.work = works[1].trim();
    rest = rest.slice(0, works.index) + ' ';
  }
  const name = rest.trim().replace(/\s+/g, ' ');
  if (name !== '') fields.name = name;

  if (fields.location && !kPlaceWords.has(fold(fields.location))) {
    notes.push(`"${fields.location}" is not a place this demo knows; a search may find nobody.`);
  }
  const clarify = [];
  if (fields.location && fold(fields.location) === 'paris' && !fields.state && !fields.country) {
    clarify.push({ id: 'which-paris', question: 'Which Paris: France, or Paris, Texas (United States)?',
      options: ['FR', 'US'] });
  }
  if (!fields.name && !fields.username && !fields.phone) {
    clarify.push({ id: 'who', question: 'Whom are you looking for: a name, a handle or a phone number?' });
  }
  return { text, fields, clarify, notes };
}
