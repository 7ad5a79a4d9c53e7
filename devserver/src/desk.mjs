// The demo account's search desk: quota, hosted reports and their refinements.
//
// Each tool answers with { error: false, data } or { error: true, data }; the MCP layer turns the
// latter into an error result. A NEW search spends one search of the quota; a refinement of an
// existing report is free.

import { randomBytes } from 'node:crypto';
import { card, findPeople, kInventedNotice, kSearchFields } from './directory.mjs';

// A NEW search whose fields contain this marker plays a backend failure after the quota was spent.
export const kOutcomeUnknownMarker = 'simulate-outcome-unknown';

const kDefaultCardsPerNetwork = 3;
const kMaxCardsPerNetwork = 10;
const kManyMatches = 5;

const failure = (data) => ({ error: true, data });
const success = (data) => ({ error: false, data });

function clearCriteria(criteria) {
  return Object.fromEntries(Object.entries(criteria).filter(([, v]) => typeof v === 'string' && v.trim() !== ''));
}

export class SearchDesk {
  constructor({ quota }) {
    this.limit_ = quota;
    this.used_ = 0;
    this.reportCredits_ = 3;
    this.reports_ = new Map();
  }

  quota() {
    return { limit: this.limit_, used: this.used_, remaining: Math.max(0, this.limit_ - this.used_) };
  }

  whoami(clientId) {
    const quota = this.quota();
    const renews = new Date(Date.now() + 30 * 86400 * 1000).toISOString().slice(0, 10);
    return success({
      account: { id: 'acct-demo-0001', displayName: 'Demo Investigator', email: 'demo.user@example.com' },
      subscription: { plan: 'Demo', status: 'active', renewsOn: renews },
      canSearch: quota.remaining > 0,
      searchQuota: quota,
      reportCredits: this.reportCredits_,
      reports: [...this.reports_.keys()],
      signedInClient: clientId,
      notice: kInventedNotice,
    });
  }

  search(args) {
    if (args.report_id !== undefined && args.report_id !== null) return this.refine_(args);
    if (args.answer !== undefined && args.answer !== null) {
      return failure({ error: 'answer_requires_report_id',
        message: 'An answer refines an existing search; send it with report_id.' });
    }
    const criteria = clearCriteria(Object.fromEntries(kSearchFields.map((f) => [f, args[f]])));
    if (Object.keys(criteria).length === 0) {
      return failure({ error: 'no_criteria', message: 'A NEW search needs at least one non-empty search field.',
        searches_remaining: this.quota().remaining });
    }
    if (this.quota().remaining === 0) {
      return failure({ error: 'quota_exhausted', message: 'No searches left in this period; refine an existing report instead.',
        quota: this.quota() });
    }
    this.used_ += 1;
    if (Object.values(criteria).some((v) => v.includes(kOutcomeUnknownMarker))) {
      return failure({ error: 'outcome_unknown', charged: true,
        message: 'The search backend stopped answering after accepting the request; a report may or may not exist. ' +
          'Check search_history before starting another search.' });
    }
    const report = {
      report_id: `rpt_${randomBytes(5).toString('hex')}`,
      created_at: new Date().toISOString(),
      criteria,
      answers: {},
      asked: [],
      picked: [],
      networks: null,
      cards_per_network: kDefaultCardsPerNetwork,
      refinements: 0,
    };
    const problem = this.applyOptions_(report, args);
    if (problem) {
      this.used_ -= 1;
      return problem;
    }
    report.updated_at = report.created_at;
    this.reports_.set(report.report_id, report);
    return success(this.view_(report, { kind: 'new', charged: true }));
  }

  status(args) {
    const report = this.reports_.get(args.report_id);
    if (!report) return this.unknownReport_(args.report_id);
    const view = this.view_(report, {});
    return success({
      report_id: report.report_id,
      status: 'ready',
      progress: 100,
      standing: args.standing === true ? { requested: true, available: false,
        note: 'Standing searches are not offered by the demo service.' } : false,
      created_at: report.created_at,
      updated_at: report.updated_at,
      refinements: report.refinements,
      criteria: report.criteria,
      matches: view.matches,
      cards: view.cards.length,
      open_questions: view.asked.map((q) => q.id),
    });
  }

  refine_(args) {
    const id = String(args.report_id).trim();
    const report = this.reports_.get(id);
    if (!report) return this.unknownReport_(id);
    const next = structuredClone(report);
    for (const field of kSearchFields) {
      if (args[field] === undefined) continue;
      if (args[field] === null || args[field].trim() === '') delete next.criteria[field];
      else next.criteria[field] = args[field];
    }
    const problem = this.applyOptions_(next, args);
    if (problem) return problem;
    next.refinements += 1;
    next.updated_at = new Date().toISOString();
    this.reports_.set(id, next);
    return success(this.view_(next, { kind: 'refinement', charged: false }));
  }

  applyOptions_(report, args) {
    if (args.answer) {
      for (const [question, value] of Object.entries(args.answer)) {
        if (question === 'which-paris' && (value === 'FR' || value === 'US')) report.criteria.country = value;
        report.answers[question] = value;
      }
    }
    if (Array.isArray(args.asked)) report.asked = [...new Set([...report.asked, ...args.asked.map(String)])];
    if (Array.isArray(args.picked)) report.picked = args.picked.map(String);
    if (args.networks === null) report.networks = null;
    else if (Array.isArray(args.networks)) report.networks = args.networks.map((n) => String(n).toLowerCase());
    if (args.cards_per_network !== undefined && args.cards_per_network !== null) {
      const n = args.cards_per_network;
      if (n < 1 || n > kMaxCardsPerNetwork) {
        return failure({ error: 'invalid_argument',
          message: `cards_per_network must be between 1 and ${kMaxCardsPerNetwork}.` });
      }
      report.cards_per_network = n;
    }
    return null;
  }

  unknownReport_(id) {
    return failure({ error: 'unknown_report_id', report_id: id,
      message: 'No report with this id belongs to the account; check search_history for your reports.' });
  }

  view_(report, { kind, charged }) {
    let people = findPeople(report.criteria);
    if (report.picked.length > 0) {
      people = people.filter((p) => report.picked.some((id) => id === p.id || id.startsWith(`${p.id}-`)));
    }
    const perNetwork = new Map();
    const cards = [];
    for (const person of people) {
      for (const [network, handle] of person.profiles) {
        if (report.networks && !report.networks.includes(network)) continue;
        const count = perNetwork.get(network) ?? 0;
        if (count >= report.cards_per_network) continue;
        perNetwork.set(network, count + 1);
        cards.push(card(person, network, handle));
      }
    }
    const questions = [];
    const countries = new Set(people.map((p) => p.country));
    if (report.criteria.location && /^paris$/i.test(report.criteria.location.trim()) && countries.size > 1) {
      questions.push({ id: 'which-paris', question: 'Which Paris: France, or Paris, Texas (United States)?',
        options: ['FR', 'US'] });
    }
    if (people.length > kManyMatches) {
      questions.push({ id: 'narrow', question: 'Many people match; add a location, work or handle to narrow the search.' });
    }
    const view = {
      report_id: report.report_id,
      status: 'ready',
      criteria: report.criteria,
      matches: people.length,
      cards,
      asked: questions.filter((q) => !report.asked.includes(q.id) && !(q.id in report.answers)),
      searches_remaining: this.quota().remaining,
      notice: kInventedNotice,
    };
    if (kind) view.search = kind;
    if (charged !== undefined) view.charged = charged;
    return view;
  }
}
